// UEFI machines: where their firmware comes from, their own variable store, and changing a stopped
// machine's firmware.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "machines/qemu_args.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// The firmware code and the store template of a UEFI kind (none for BIOS).
std::optional<FirmwareFiles> firmware_templates(vm_profile::Firmware f);

// Why a machine of that firmware cannot start here, naming the missing file and where to get it;
// none for BIOS, or when everything is in place.
std::optional<std::string> missing_firmware_reason(vm_profile::Firmware f);

// Makes the machine's variable store from its firmware's template, as qcow2, so checkpoints can
// hold it. An existing store is kept unless `replace` is set; a replaced one is swapped only once
// the new one is complete. Owner-only from its first moment, like the disk.
tasks::Task<common::Result<void>> make_vars_store(vm_profile::VmProfile profile, bool replace);

// What a machine starts with: a UEFI machine's files (its store made first if it has none), none
// for BIOS. A record rather than a bare optional, which GCC 12's sanitizer build flags as maybe
// uninitialized inside the result.
struct LaunchFirmware {
    std::optional<FirmwareFiles> files;
};
tasks::Task<common::Result<LaunchFirmware>> firmware_for_launch(vm_profile::VmProfile profile);

// Gives a stopped machine another firmware and saves its profile. Switching to UEFI from BIOS
// keeps a store the machine already has (its boot entries from an earlier UEFI time); switching
// between UEFI and Secure Boot starts from the other kind's template, whose keys differ.
tasks::Task<common::Outcome> change_firmware(vm_profile::VmProfile profile, vm_profile::Firmware to);

// Records and runs the "Change firmware" job (kind Machine, the machine's name as target).
void start_firmware_job(vm_profile::VmProfile profile, vm_profile::Firmware to);

}  // namespace machines
