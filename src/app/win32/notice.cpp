#include "app/notice.hpp"

namespace app {

std::string missing_tools_explanation() {
    return "Vandry runs machines with QEMU (qemu-img, which makes their disks, comes with it) and shows their "
           "screens with virt-viewer. Both are free and open source. "
           "Install each one into the folder its installer suggests, then come back -- this message goes away on "
           "its own. The UEFI firmware of UEFI machines comes with QEMU.";
}

std::string qmp_note() {
    return "🔒  QMP is an AF_UNIX socket restricted to your Windows account — it is not reachable over TCP.";
}

}  // namespace app
