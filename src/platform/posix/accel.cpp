#include "platform/accel.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::string qemu_accelerator() {
    int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "tcg";
    ::close(fd);
    return "kvm";
}

const char* hypervisor_name() { return "KVM"; }

}  // namespace platform
