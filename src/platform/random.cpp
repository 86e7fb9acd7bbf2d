#include "platform/random.hpp"

namespace platform {

// The same on every system: only the source of the bytes differs.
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
