#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace platform {

void random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(len, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            std::abort();  // no secure source: never fall back to a weak one
        p += chunk;
        len -= chunk;
    }
}


}  // namespace platform
