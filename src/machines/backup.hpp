// A full copy of a machine's disk into the backups folder: of a stopped machine's image file, or,
// while the machine runs, by its QEMU without stopping it.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "machines/live_backup.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// Copies the disk to "{name}-{unix seconds}.qcow2" in the backups folder, or, when anything
// already has that name, to "{name}-{unix seconds}-2.qcow2", "-3" and so on: a backup never
// replaces a file. The copy is owner-only from its first moment. A stopped (or failed) machine's
// image is copied whole, checkpoints included; a running machine's disk is copied by its QEMU as
// it stood when the copy began, checkpoints not included (back_up_running). Refused while the
// machine is starting or shutting down. `progress` hears how far the copy is and may stop it.
tasks::Task<common::Outcome> backup_disk(vm_profile::VmProfile profile, BackupProgress progress = {});

// Records and runs the "Back up disk" job (kind Backup, the machine's name as target), unless a
// backup of that machine is already on its way: the check and the claim happen here, on the
// caller's thread, so a second request made at any moment before the first backup ends starts
// nothing. The job's id, or none when refused.
std::optional<std::uint64_t> start_backup_job(vm_profile::VmProfile profile);

}  // namespace machines
