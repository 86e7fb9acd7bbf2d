#include "platform/accel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

Hypervisor host_hypervisor() {
    Hypervisor h{"kvm", "KVM", false, {}};
    int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        h.why_not = std::string("/dev/kvm cannot be opened by this account (") + std::strerror(errno) + ")";
        return h;
    }
    ::close(fd);
    h.usable = true;
    return h;
}

std::string qemu_accelerator() { return host_hypervisor().usable ? "kvm" : "tcg"; }
const char* hypervisor_name() { return "KVM"; }

}  // namespace platform
