/*
 * Answers three questions about a tool on POSIX systems from fixed tables: its absolute path, its
 * file name and the page to get it from. The file name is derived from the path, so the two cannot
 * drift apart. Nothing here looks at the disk, so a returned path may name a file that is not
 * installed.
 */
#include "tools/defaults.hpp"

#include "common/text.hpp"

namespace tools::defaults {

std::filesystem::path location(Tool tool) {
    switch (tool) {
        case Tool::QemuSystem: return "/usr/bin/qemu-system-x86_64";
        case Tool::QemuImg: return "/usr/bin/qemu-img";
        case Tool::RemoteViewer: return "/usr/bin/remote-viewer";
        case Tool::PowerShell: return "/usr/bin/pwsh";
        case Tool::SambaNet: return "/usr/bin/net";
        case Tool::SambaServer: return "/usr/sbin/smbd";
        case Tool::NvidiaSmi: return "/usr/bin/nvidia-smi";
        // Debian's ovmf package: the 4 MiB builds, and for Secure Boot the build that needs SMM
        // with a store that has Microsoft's keys enrolled, so Secure Boot is on from the start.
        case Tool::FirmwareCode: return "/usr/share/OVMF/OVMF_CODE_4M.fd";
        case Tool::FirmwareVars: return "/usr/share/OVMF/OVMF_VARS_4M.fd";
        case Tool::SecureFirmwareCode: return "/usr/share/OVMF/OVMF_CODE_4M.ms.fd";
        case Tool::SecureFirmwareVars: return "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
        case Tool::Swtpm: return "/usr/bin/swtpm";
    }
    // Reached only by a value outside the enumerators; with no default label above, a compiler can
    // warn when a new tool lacks a case.
    return {};
}

// Taken from the fixed location, so an override does not change it: QemuImg gives "qemu-img" and
// FirmwareCode gives "OVMF_CODE_4M.fd".
std::string file_name(Tool tool) { return common::path_text(location(tool).filename()); }

std::string download_page(Tool tool) {
    switch (tool) {
        case Tool::QemuSystem:
        case Tool::QemuImg: return "https://www.qemu.org/download/#linux";
        case Tool::RemoteViewer: return "https://virt-manager.org/download";
        case Tool::PowerShell: return "https://learn.microsoft.com/powershell/scripting/install/installing-powershell-on-linux";
        case Tool::SambaNet:
        case Tool::SambaServer: return "https://www.samba.org/samba/download/";
        case Tool::NvidiaSmi: return "https://www.nvidia.com/Download/index.aspx";
        case Tool::FirmwareCode:
        case Tool::FirmwareVars:
        case Tool::SecureFirmwareCode:
        case Tool::SecureFirmwareVars: return "https://packages.debian.org/stable/ovmf";
        case Tool::Swtpm: return "https://packages.debian.org/stable/swtpm";
    }
    return {};
}

}  // namespace tools::defaults
