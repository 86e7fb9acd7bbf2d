// Turning a profile into a running QEMU.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// Checks the executable and the disk, refuses while another machine on the same disk runs or is
// being started, locks the monitor folder down, clears this machine's own left-over QEMU away,
// writes the one-time SPICE password to a private file (removed again 10 s later) and starts QEMU.
// The handle kills QEMU when dropped.
tasks::Task<common::Result<platform::Child>> spawn_qemu(vm_profile::VmProfile profile);

// Where the SPICE password file of a machine lives while QEMU reads it.
std::filesystem::path spice_secret_path(const std::string& name);

// Writes the password to a file only this account can read, or removes it again and refuses when
// the file cannot be kept private. Messages name the file, never the password.
common::Result<void> write_spice_secret(const std::filesystem::path& file, const std::string& ticket);

}  // namespace machines
