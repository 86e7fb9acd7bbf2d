#include "platform/accel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace platform {

std::string qemu_accelerator() {
    // VANDRY_ACCEL names the accelerator for a whole run (tests pin TCG, so a host whose /dev/kvm
    // cannot boot a guest gives the same results as one without it); anything else is ignored.
    if (const char* chosen = std::getenv("VANDRY_ACCEL")) {
        std::string_view v = chosen;
        if (v == "tcg" || v == "kvm") return std::string(v);
    }
    int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "tcg";
    ::close(fd);
    return "kvm";
}

}  // namespace platform
