#include "app/notice.hpp"

namespace app {

std::string missing_tools_explanation() {
    return "Vandry runs machines with QEMU (qemu-img, which makes their disks, comes with it) and shows their "
           "screens with virt-viewer. Both are free and open source. "
           "Install each one into the folder its installer suggests, then come back -- this message goes away on "
           "its own. The UEFI firmware of UEFI machines comes with QEMU.";
}

// The firmware is part of QEMU here (share\edk2-*.fd), as the explanation says: the row sends the
// user to QEMU, and says so.
FirmwareRow firmware_row() {
    return {"QEMU's UEFI firmware", "comes with QEMU (its share\\edk2-*.fd files): install QEMU again with them"};
}

std::string qmp_note() {
    return "🔒  QMP is an AF_UNIX socket restricted to your Windows account — it is not reachable over TCP.";
}

}  // namespace app
