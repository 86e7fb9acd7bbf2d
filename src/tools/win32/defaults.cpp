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
    }
    return {};
}

}  // namespace tools::defaults
