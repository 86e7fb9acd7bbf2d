// Every external program Vandry runs, and where it is expected. Nothing is looked up on the
// search path. Tests put fake tools in place through the overrides below.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tools {

enum class Tool {
    QemuSystem, QemuImg, RemoteViewer, PowerShell, SambaNet, SambaServer, NvidiaSmi,
    // UEFI firmware files rather than programs: the code QEMU runs and the template of a machine's
    // variable store, plain and with Secure Boot.
    FirmwareCode, FirmwareVars, SecureFirmwareCode, SecureFirmwareVars,
    // The software TPM of Secure Boot machines; no location where the platform has none.
    Swtpm,
    // The desktop's own helpers: what opens a folder or a web address (xdg-open, File Explorer),
    // and the two file choosers on Linux; no location where the platform has its own dialog.
    Opener, Zenity, Kdialog,
};

// Where the tool is run from: the override when one is set, else its fixed location.
std::filesystem::path path(Tool tool);
// The fixed location of the tool on this platform, ignoring overrides. QEMU processes are
// recognised by this path.
std::filesystem::path fixed_path(Tool tool);
// The executable's file name as messages name it ("qemu-img" here, "qemu-img.exe" on Windows).
std::string file_name(Tool tool);

// Where a user gets the tool (shown by the missing-tools notice).
std::string download_page(Tool tool);
// What to install to have it, in the platform's own words ("the xdg-utils package").
std::string install_hint(Tool tool);
// The desktop's words for what the opener shows: "📁  Show Disk in Explorer" and "Open folder in
// File Explorer" on Windows, "Files" where the opener is the desktop's own file manager.
struct DesktopWords {
    const char* show_disk;
    const char* open_folder;
};
DesktopWords desktop_words();

// True when the tool's place holds a file (an empty location never does).
bool present(Tool tool);

// Replaces the tool's location for this process (none restores the fixed one). The environment
// variables VANDRY_QEMU, VANDRY_QEMU_IMG, VANDRY_REMOTE_VIEWER, VANDRY_POWERSHELL, VANDRY_NET, VANDRY_SMBD and
// VANDRY_NVIDIA_SMI (and VANDRY_OVMF_CODE, VANDRY_OVMF_VARS, VANDRY_OVMF_SECURE_CODE,
// VANDRY_OVMF_SECURE_VARS, VANDRY_SWTPM for the firmware files and the TPM, VANDRY_OPENER, VANDRY_ZENITY and VANDRY_KDIALOG for the desktop helpers) do the same for a whole run, which is how end-to-end tests put wrappers in place.
void set_override(Tool tool, std::optional<std::filesystem::path> location);

// The Samba configuration that `net` is pointed at with "-s", named by VANDRY_SMB_CONF; none (the
// usual case) leaves Samba on its own smb.conf. Tests use it to run a private Samba server.
std::optional<std::filesystem::path> samba_config();

// Where the kernel's device folders are read from: "/sys", or VANDRY_SYSFS_ROOT when set, so a
// test or a benchmark can show the program a made-up machine.
std::filesystem::path sysfs_root();

}  // namespace tools
