#include "platform/accel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {

Hypervisor host_hypervisor() {
    Hypervisor h{"kvm", "KVM", false, {}};
    // VANDRY_ACCEL names the accelerator for a whole run (tests pin TCG, so a host whose /dev/kvm
    // cannot boot a guest gives the same results as one without it); anything else is ignored.
    if (const char* chosen = std::getenv("VANDRY_ACCEL")) {
        const std::string_view v = chosen;
        if (v == "kvm") {
            h.usable = true;
            return h;
        }
        if (v == "tcg") {
            h.why_not = "VANDRY_ACCEL=tcg asks for software emulation in this run";
            return h;
        }
    }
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
