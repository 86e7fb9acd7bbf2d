#include "vm_profile/locations.hpp"

#include <system_error>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "tools/tools.hpp"

namespace vm_profile {
namespace {

bool is_dir(const std::filesystem::path& p) {
    // With an error code, a missing or unreadable path counts as no folder instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

}  // namespace

VmDirChoice vm_dir_choice() {
    auto base = platform::user_base_dir();
    auto own = base / "Vandry";
    auto why = [&](const std::filesystem::path&) {
        return common::fill("An older folder: it has a profiles folder, which makes it the machines folder in place of "
                            "{}. Rename that profiles folder to use {} again.",
                            common::path_text(own), common::path_text(own));
    };
    if (auto site = platform::site_machines_dir(); site && is_dir(*site / "profiles")) return {*site, why(*site)};
    if (is_dir(base / "Hemlark" / "profiles")) return {base / "Hemlark", why(base / "Hemlark")};
    return {own, std::nullopt};
}

std::filesystem::path vm_dir() { return vm_dir_choice().dir; }

std::filesystem::path profiles_dir() { return vm_dir() / "profiles"; }

std::filesystem::path profile_path(const std::string& name) { return profiles_dir() / common::path_from_utf8(name + ".json"); }

std::filesystem::path qmp_runtime_dir() { return platform::user_runtime_base() / "vandry" / "qmp"; }

common::Result<std::filesystem::path> qmp_socket_path(const std::string& name) {
    auto path = qmp_runtime_dir() / common::path_from_utf8(name + ".qmp");
    // The whole path counts: a folder of 80 bytes leaves 15 for the name after the separator and
    // ".qmp".
    auto len = common::path_text(path).size();
    if (len > MAX_SOCKET_PATH)
        return common::err(common::fill(
            "QMP socket path is {} characters, over the {}-character AF_UNIX limit ({}); use a shorter VM name", len,
            MAX_SOCKET_PATH, common::path_text(path)));
    return path;
}

std::filesystem::path qemu_stderr_log_path(const std::string& name) {
    return qmp_runtime_dir() / common::path_from_utf8(name + ".stderr.log");
}

std::filesystem::path shutdown_marker_path(const std::string& name) {
    return qmp_runtime_dir() / common::path_from_utf8(name + ".shutting-down");
}

std::filesystem::path system_root() { return platform::system_root(); }
std::filesystem::path icacls_exe_path() { return system_root() / "System32" / "icacls.exe"; }
std::filesystem::path powershell_exe_path() { return tools::path(tools::Tool::PowerShell); }

}  // namespace vm_profile
