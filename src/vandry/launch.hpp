// Turning a profile into a running QEMU.
#pragma once

#include "common/result.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"
#include "vm_profile/profile.hpp"

namespace vandry {

runtime::Task<common::Result<platform::Child>> spawn_qemu(vm_profile::VmProfile profile);

}  // namespace vandry
