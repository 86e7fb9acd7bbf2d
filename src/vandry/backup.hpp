// A full copy of a stopped machine's disk into the backups folder.
#pragma once

#include "common/result.hpp"
#include "runtime/task.hpp"
#include "vm_profile/profile.hpp"

namespace vandry {

runtime::Task<common::Outcome> backup_disk(vm_profile::VmProfile profile);

}  // namespace vandry
