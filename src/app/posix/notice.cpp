/*
 * Holds this platform's wording for the missing-tools notice and the QMP note; each function
 * returns fixed text and checks nothing itself.
 */
#include "app/notice.hpp"

namespace app {

// Installers do not exist here: the tools come from the distribution's packages.
std::string missing_tools_explanation() {
    // These are the tools missing_tools looks for, so a tool added there needs naming here too.
    return "Vandry runs machines with QEMU, makes their disks with qemu-img and shows their screens with "
           "virt-viewer; it opens folders with xdg-open and asks for files with zenity or kdialog. All are free and "
           "open source. Install what is missing below with your package manager (on Debian: the packages "
           "qemu-system-x86, qemu-utils, virt-viewer, xdg-utils and zenity), then come back -- this message goes "
           "away on its own. UEFI machines also need the package ovmf, and Secure Boot machines swtpm for their TPM.";
}

// missing_tools takes both texts for its firmware row.
FirmwareRow firmware_row() { return {"UEFI firmware (OVMF)", "starts UEFI machines"}; }

std::string qmp_note() {
    return "🔒  QMP is an AF_UNIX socket restricted to your user account (folder mode 0700) — it is not reachable over TCP.";
}

}  // namespace app
