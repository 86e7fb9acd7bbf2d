// Finding QEMU processes that already run a machine's disk and adopting them.
#pragma once

#include <vector>

#include "runtime/task.hpp"
#include "vm_profile/profile.hpp"

namespace vandry {

// One scan over a fresh process table for every Stopped or Failed machine of the list.
runtime::Task<void> poll_background(std::vector<vm_profile::VmProfile> profiles);

}  // namespace vandry
