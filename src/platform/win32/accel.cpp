/*
 * Names the Windows Hypervisor Platform, which QEMU knows as whpx.
 */
#include "platform/accel.hpp"

namespace platform {

std::string qemu_accelerator() { return "whpx"; }

}  // namespace platform
