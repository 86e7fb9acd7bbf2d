// The explanation of the missing-tools notice, which names how tools are installed here.
#pragma once

#include <string>

namespace app {

std::string missing_tools_explanation();
// The missing-tools row for UEFI firmware: what to get, and what it is for or where it comes from.
struct FirmwareRow {
    std::string label, role;
};
FirmwareRow firmware_row();
// The note under the machine's wiring about who can reach its monitor socket.
std::string qmp_note();

}  // namespace app
