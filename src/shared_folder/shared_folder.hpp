// The shared folder airlock and the PowerShell runners it needs.
#pragma once

namespace shared_folder {}
