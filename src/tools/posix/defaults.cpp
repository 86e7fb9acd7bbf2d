/*
 * Answers, for Linux, what tools.cpp passes on: where a tool sits, what its file is called, where
 * to get it and which package holds it. The answers are constants picked by a switch over Tool,
 * with no look at the disk and no state kept between calls, so a path given here may well not
 * exist; tools::present is what checks. A tool added to the enum needs a case in three switches:
 * location, download_page and install_hint.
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
        // Code and variable store come from the same 4 MiB build; a store from a build of another
        // size is laid out differently and would not fit the code.
        case Tool::FirmwareVars: return "/usr/share/OVMF/OVMF_VARS_4M.fd";
        case Tool::SecureFirmwareCode: return "/usr/share/OVMF/OVMF_CODE_4M.ms.fd";
        case Tool::SecureFirmwareVars: return "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
        case Tool::Swtpm: return "/usr/bin/swtpm";
        case Tool::Opener: return "/usr/bin/xdg-open";
        case Tool::Zenity: return "/usr/bin/zenity";
        case Tool::Kdialog: return "/usr/bin/kdialog";
    }
    // Every enumerator has a case above, so only a value outside the enum gets here.
    return {};
}

// Cut from the fixed location, so overrides and environment variables leave it alone: QemuImg
// gives "qemu-img" even while VANDRY_QEMU_IMG points at a wrapper.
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
        case Tool::Opener: return "https://packages.debian.org/stable/xdg-utils";
        case Tool::Zenity: return "https://packages.debian.org/stable/zenity";
        case Tool::Kdialog: return "https://packages.debian.org/stable/kdialog";
    }
    return {};
}

// Both are string literals, valid for the whole run. DesktopWords holds bare pointers and owns
// nothing, so text built at run time would dangle here.
DesktopWords desktop_words() { return {"📁  Show Disk in Files", "Open folder in Files"}; }

// Debian's package names, which Ubuntu and most of their kin share.
std::string install_hint(Tool tool) {
    const char* package = "";
    switch (tool) {
        case Tool::QemuSystem: package = "qemu-system-x86"; break;
        case Tool::QemuImg: package = "qemu-utils"; break;
        case Tool::RemoteViewer: package = "virt-viewer"; break;
        case Tool::PowerShell: package = "powershell"; break;
        case Tool::SambaNet:
        case Tool::SambaServer: package = "samba"; break;
        case Tool::NvidiaSmi: package = "nvidia-smi"; break;
        case Tool::FirmwareCode:
        case Tool::FirmwareVars:
        case Tool::SecureFirmwareCode:
        case Tool::SecureFirmwareVars: package = "ovmf"; break;
        case Tool::Swtpm: package = "swtpm"; break;
        case Tool::Opener: package = "xdg-utils"; break;
        case Tool::Zenity: package = "zenity"; break;
        case Tool::Kdialog: package = "kdialog"; break;
    }
    // For QemuImg the package is "qemu-utils" and the hint reads "the qemu-utils package".
    return common::fill("the {} package", package);
}

}  // namespace tools::defaults
