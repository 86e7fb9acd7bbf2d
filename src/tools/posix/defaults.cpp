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
    }
    return {};
}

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
    }
    return {};
}

}  // namespace tools::defaults
