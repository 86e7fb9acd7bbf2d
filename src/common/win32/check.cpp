// A windowed program's C runtime reports a failed assert() and an abort() in a message box, which
// an unattended run waits on for ever, and writes "\r\n" for each "\n" on the standard streams.
// Here both behave as on Linux: reports on standard error, the streams' bytes as written.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>

#include "common/check.hpp"

namespace common {
namespace {

// In the file of the handler, which every program with the toolkit links, so it always runs.
const bool g_runtime_set = [] {
    _set_error_mode(_OUT_TO_STDERR);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace

void check_failed(const char* expression, const char* file, int line) {
    (void)g_runtime_set;
    std::fprintf(stderr, "check failed: %s (%s:%d)\n", expression, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace common
