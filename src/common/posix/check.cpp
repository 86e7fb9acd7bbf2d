/*
 * Reports a broken check, flushing before the abort because abort need not flush streams.
 */
#include "common/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace common {

void check_failed(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "check failed: %s (%s:%d)\n", expression, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace common
