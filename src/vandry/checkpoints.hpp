// Taking, reverting and deleting checkpoints: live through the monitor while QEMU runs, on the
// image with the disk tool while the machine is stopped.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "runtime/task.hpp"
#include "vandry/disk_tool.hpp"
#include "vm_profile/profile.hpp"

namespace vandry {

// 1 to 60 bytes of ASCII letters, digits, "-", "_" and ".".
bool is_valid_checkpoint_name(std::string_view name);

runtime::Task<common::Outcome> snapshot_create(vm_profile::VmProfile profile, std::string name);
runtime::Task<common::Outcome> snapshot_revert(vm_profile::VmProfile profile, Snapshot snapshot);
runtime::Task<common::Outcome> snapshot_delete(vm_profile::VmProfile profile, std::string name);

}  // namespace vandry
