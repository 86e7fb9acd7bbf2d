#include "platform/accel.hpp"

namespace platform {

// Whether the Windows Hypervisor Platform is on shows only when QEMU starts: its failure is
// explained from QEMU's log.
Hypervisor host_hypervisor() { return {"whpx", "WHPX", true, {}}; }

std::string qemu_accelerator() { return "whpx"; }

const char* hypervisor_name() { return "WHPX"; }

}  // namespace platform
