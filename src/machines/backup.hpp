// A full copy of a stopped machine's disk into the backups folder.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// Copies the disk to "{name}-{unix seconds}.qcow2" in the backups folder, or, when anything
// already has that name, to "{name}-{unix seconds}-2.qcow2", "-3" and so on: a backup never
// replaces a file. The copy is owner-only from its first moment.
tasks::Task<common::Outcome> backup_disk(vm_profile::VmProfile profile);

// Records and runs the "Back up disk" job (kind Backup, the machine's name as target), unless a
// backup of that machine is already on its way: the check and the claim happen here, on the
// caller's thread, so a second request made at any moment before the first backup ends starts
// nothing. The job's id, or none when refused.
std::optional<std::uint64_t> start_backup_job(vm_profile::VmProfile profile);

}  // namespace machines
