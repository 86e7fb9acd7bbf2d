// Finding QEMU processes that already run a machine's disk and adopting them.
#pragma once

#include <vector>

#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// One scan over a fresh process table for every Stopped or Failed machine of the list. A machine
// takes over only a QEMU on its disk that belongs to it (see qemu_owner) and that no record holds,
// so of several profiles on one disk exactly one ever shows a given QEMU as running.
tasks::Task<void> poll_background(std::vector<vm_profile::VmProfile> profiles);

}  // namespace machines
