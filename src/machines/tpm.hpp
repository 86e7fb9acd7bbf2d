// The software TPM of a Secure Boot machine: one swtpm per machine, started just before its QEMU,
// with its state in the machine's folder. swtpm is told to end when QEMU lets go of it, so it ends
// with QEMU however QEMU ends, and a QEMU left running by an earlier run of the program keeps its
// TPM when it is adopted.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// False where the platform has no software TPM for QEMU (Windows): Secure Boot machines then start
// without a TPM.
bool software_tpm_available();

// The TPM's control socket in the runtime folder: "{name}.tpm", within the AF_UNIX length limit.
common::Result<std::filesystem::path> tpm_socket_path(const std::string& name);

// Ends any swtpm still holding the machine's TPM state (one whose QEMU never came), then starts a
// new one and waits until its socket is there. The handle kills swtpm when dropped.
tasks::Task<common::Result<platform::Child>> start_software_tpm(vm_profile::VmProfile profile);

}  // namespace machines
