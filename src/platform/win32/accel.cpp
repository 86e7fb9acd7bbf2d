#include "platform/accel.hpp"

namespace platform {

std::string qemu_accelerator() { return "whpx"; }

const char* hypervisor_name() { return "WHPX"; }

}  // namespace platform
