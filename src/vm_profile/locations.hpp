// Every file-system location the program derives. Each call re-reads the environment and disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vm_profile {

// The longest QMP socket path accepted, in bytes: the AF_UNIX address limit on every platform.
inline constexpr std::size_t MAX_SOCKET_PATH = 100;

std::filesystem::path vm_dir();
// The machines folder in use, and why, when it is an older one taken because it holds profiles.
struct VmDirChoice {
    std::filesystem::path dir;
    std::optional<std::string> legacy_reason;
};
VmDirChoice vm_dir_choice();
std::filesystem::path profiles_dir();
std::filesystem::path profile_path(const std::string& name);
std::filesystem::path qmp_runtime_dir();
common::Result<std::filesystem::path> qmp_socket_path(const std::string& name);
std::filesystem::path qemu_stderr_log_path(const std::string& name);
// Beside the monitor socket while a shut-down of the machine is on its way; one still there when
// the program starts again tells of a shut-down the last run left unfinished.
std::filesystem::path shutdown_marker_path(const std::string& name);
std::filesystem::path system_root();
std::filesystem::path icacls_exe_path();
std::filesystem::path powershell_exe_path();

}  // namespace vm_profile
