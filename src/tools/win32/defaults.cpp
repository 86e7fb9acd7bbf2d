#include "tools/defaults.hpp"

#include "common/text.hpp"
#include "platform/paths.hpp"

namespace tools::defaults {

std::filesystem::path location(Tool tool) {
    switch (tool) {
        case Tool::QemuSystem: return "C:\\Program Files\\qemu\\qemu-system-x86_64.exe";
        case Tool::QemuImg: return "C:\\Program Files\\qemu\\qemu-img.exe";
        case Tool::RemoteViewer: return "C:\\Program Files\\VirtViewer v11.0-256\\bin\\remote-viewer.exe";
        case Tool::PowerShell:
            return platform::system_root() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
        // Windows publishes the airlock through PowerShell; there is no Samba to run.
        case Tool::SambaNet:
        case Tool::SambaServer: return {};
        case Tool::NvidiaSmi: return platform::system_root() / "System32" / "nvidia-smi.exe";
        // The edk2 builds QEMU for Windows installs under its "share" folder. It ships no store
        // with keys enrolled: a Secure Boot machine starts in setup mode until the guest or the
        // user enrols keys.
        case Tool::FirmwareCode: return "C:\\Program Files\\qemu\\share\\edk2-x86_64-code.fd";
        case Tool::FirmwareVars:
        case Tool::SecureFirmwareVars: return "C:\\Program Files\\qemu\\share\\edk2-i386-vars.fd";
        case Tool::SecureFirmwareCode: return "C:\\Program Files\\qemu\\share\\edk2-x86_64-secure-code.fd";
        // QEMU for Windows has no TPM emulator backend, so there is no software TPM to run.
        case Tool::Swtpm: return {};
        case Tool::Opener: return platform::system_root() / "explorer.exe";
        // Windows has a file dialog of its own.
        case Tool::Zenity:
        case Tool::Kdialog: return {};
    }
    return {};
}

std::string file_name(Tool tool) { return common::path_text(location(tool).filename()); }

std::string download_page(Tool tool) {
    switch (tool) {
        case Tool::QemuSystem:
        case Tool::QemuImg: return "https://qemu.weilnetz.de/w64/";
        case Tool::RemoteViewer: return "https://virt-manager.org/download";
        case Tool::PowerShell: return "https://learn.microsoft.com/powershell/";
        case Tool::SambaNet:
        case Tool::SambaServer: return {};
        case Tool::NvidiaSmi: return "https://www.nvidia.com/Download/index.aspx";
        case Tool::FirmwareCode:
        case Tool::FirmwareVars:
        case Tool::SecureFirmwareCode:
        case Tool::SecureFirmwareVars: return "https://qemu.weilnetz.de/w64/";
        case Tool::Swtpm:
        case Tool::Opener:
        case Tool::Zenity:
        case Tool::Kdialog: return {};
    }
    return {};
}

DesktopWords desktop_words() { return {"📁  Show Disk in Explorer", "Open folder in File Explorer"}; }

std::string install_hint(Tool tool) {
    switch (tool) {
        case Tool::QemuSystem:
        case Tool::QemuImg:
        case Tool::FirmwareCode:
        case Tool::FirmwareVars:
        case Tool::SecureFirmwareCode:
        case Tool::SecureFirmwareVars: return "QEMU for Windows";
        case Tool::RemoteViewer: return "virt-viewer 11 for Windows";
        case Tool::PowerShell:
        case Tool::Opener: return "Windows itself (it is part of the system)";
        case Tool::NvidiaSmi: return "the NVIDIA driver";
        case Tool::SambaNet:
        case Tool::SambaServer:
        case Tool::Swtpm:
        case Tool::Zenity:
        case Tool::Kdialog: return "nothing (Windows has no need of it)";
    }
    return {};
}

}  // namespace tools::defaults
