// Cryptographically secure random numbers from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

void random_bytes(void* buf, std::size_t len);
// Uniform in [0, bound) without modulo bias; bound must be above 0.
std::uint32_t random_below(std::uint32_t bound);

}  // namespace platform
