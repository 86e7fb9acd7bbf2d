// The files a machine keeps beside its disk, named from its profile: whatever copies, moves,
// backs up or removes a machine's disk must do the same with these.
#pragma once

#include <filesystem>
#include <optional>

#include "vm_profile/profile.hpp"

namespace vm_profile {

// The UEFI variable store, a qcow2 file so that checkpoints can hold it: "{name}.vars.qcow2" in the
// disk's folder. Machine names hold no ".", so this is never the disk "{other}.qcow2" of another
// machine. Named whatever the firmware, so a machine switched back to UEFI finds its store.
std::filesystem::path firmware_vars_path(const VmProfile& p);
// The software TPM's state folder of a Secure Boot machine: "{name}.tpm" in the disk's folder.
std::filesystem::path tpm_state_path(const VmProfile& p);

// The variable store that goes with a copy of a disk (a backup, say): "{stem}.vars.qcow2" beside it.
std::filesystem::path vars_beside(const std::filesystem::path& disk_copy);

struct MachineFiles {
    std::filesystem::path disk;
    std::optional<std::filesystem::path> firmware_vars;  // UEFI machines
    std::optional<std::filesystem::path> tpm_state;      // Secure Boot machines; a folder
};

// Every file of the machine that its firmware uses, whether or not it exists yet.
MachineFiles machine_files(const VmProfile& p);

}  // namespace vm_profile
