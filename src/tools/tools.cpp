/*
 * Settles where a tool is run from and leaves the fixed facts about it to the platform's defaults.
 * path asks three sources in turn: the override, the tool's environment variable, the fixed
 * location. present goes through path, so it checks the very place that would be run.
 */
#include "tools/tools.hpp"

#include <array>
#include <mutex>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "tools/defaults.hpp"

namespace tools {
namespace {

// One slot per Tool, Kdialog being the last at index 14. A longer enum must raise this, or index
// reaches past the end of g_overrides.
constexpr std::size_t COUNT = 15;

std::size_t index(Tool t) { return static_cast<std::size_t>(t); }

const char* env_name(Tool t) {
    switch (t) {
        case Tool::QemuSystem: return "VANDRY_QEMU";
        case Tool::QemuImg: return "VANDRY_QEMU_IMG";
        case Tool::RemoteViewer: return "VANDRY_REMOTE_VIEWER";
        case Tool::PowerShell: return "VANDRY_POWERSHELL";
        case Tool::SambaNet: return "VANDRY_NET";
        case Tool::SambaServer: return "VANDRY_SMBD";
        case Tool::NvidiaSmi: return "VANDRY_NVIDIA_SMI";
        case Tool::FirmwareCode: return "VANDRY_OVMF_CODE";
        case Tool::FirmwareVars: return "VANDRY_OVMF_VARS";
        case Tool::SecureFirmwareCode: return "VANDRY_OVMF_SECURE_CODE";
        case Tool::SecureFirmwareVars: return "VANDRY_OVMF_SECURE_VARS";
        case Tool::Swtpm: return "VANDRY_SWTPM";
        case Tool::Opener: return "VANDRY_OPENER";
        case Tool::Zenity: return "VANDRY_ZENITY";
        case Tool::Kdialog: return "VANDRY_KDIALOG";
    }
    return "";
}

std::mutex g_mutex;
std::array<std::optional<std::filesystem::path>, COUNT> g_overrides;

}  // namespace

std::filesystem::path path(Tool tool) {
    {
        std::lock_guard lock(g_mutex);
        // An override that holds an empty path still wins, and present then reports the tool
        // missing.
        if (auto& o = g_overrides[index(tool)]) return *o;
    }
    // Read on each call, after the lock is released; a variable set to nothing counts as unset.
    if (auto v = platform::env(env_name(tool)); v && !v->empty()) return common::path_from_utf8(*v);
    return fixed_path(tool);
}

std::filesystem::path fixed_path(Tool tool) { return defaults::location(tool); }
std::string file_name(Tool tool) { return defaults::file_name(tool); }
std::string download_page(Tool tool) { return defaults::download_page(tool); }
std::string install_hint(Tool tool) { return defaults::install_hint(tool); }
DesktopWords desktop_words() { return defaults::desktop_words(); }

bool present(Tool tool) {
    const auto at = path(tool);
    std::error_code ec;
    // Anything that cannot be examined counts as missing.
    return !at.empty() && std::filesystem::exists(at, ec) && !ec;
}

// With nullopt, path falls back to the environment variable first, then to the fixed location.
void set_override(Tool tool, std::optional<std::filesystem::path> location) {
    std::lock_guard lock(g_mutex);
    g_overrides[index(tool)] = std::move(location);
}

std::optional<std::filesystem::path> samba_config() {
    if (auto v = platform::env("VANDRY_SMB_CONF"); v && !v->empty()) return common::path_from_utf8(*v);
    return std::nullopt;
}

// Only the variable moves this; set_override has no say in it.
std::filesystem::path sysfs_root() {
    if (auto v = platform::env("VANDRY_SYSFS_ROOT"); v && !v->empty()) return common::path_from_utf8(*v);
    return "/sys";
}

}  // namespace tools
