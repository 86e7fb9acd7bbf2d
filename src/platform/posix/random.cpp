#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

void random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no secure source: never fall back to a weak one
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

std::uint32_t random_below(std::uint32_t bound) {
    // Rejection sampling: values in the incomplete last block would favour small results.
    const std::uint32_t limit = static_cast<std::uint32_t>(-bound) % bound;  // 2^32 mod bound
    for (;;) {
        std::uint32_t v;
        random_bytes(&v, sizeof v);
        if (v >= limit) return v % bound;
    }
}

}  // namespace platform
