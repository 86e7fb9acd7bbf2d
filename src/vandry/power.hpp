// Starting and shutting down a machine. Both return at once; the work runs as a job.
#pragma once

#include <string>

#include "vm_profile/profile.hpp"

namespace vandry {

// Nothing happens for a machine that is starting, running or shutting down; otherwise it is
// marked Starting before this returns and a "Start VM" job launches it.
void start(vm_profile::VmProfile profile);
// Nothing happens for a machine that is stopped or failed; otherwise it is marked ShuttingDown
// and a "Shut down VM" job powers it off.
void stop(const std::string& name);

}  // namespace vandry
