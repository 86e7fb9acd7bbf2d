/*
 * Prints the milliseconds from a common origin to each marked step of the start. The first
 * start_mark settles the origin and whether tracing is on; later calls reuse both.
 */
#include "app/start_trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.hpp"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

struct Origin {
    bool on = false;
    Clock::time_point at;
};

// Read at the first mark, which main makes before any other thread starts.
const Origin& origin() {
    static const Origin o = [] {
        Origin out;
        const auto value = platform::env("VANDRY_START_TRACE");
        if (!value) return out;
        out.on = true;
        out.at = Clock::now();
        char* end = nullptr;
        const long long ns = std::strtoll(value->c_str(), &end, 10);
        // The whole value must be a positive number: "12x" or "0" keeps the first mark's time.
        if (end && *end == '\0' && ns > 0) {
            const Clock::time_point given{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns))};
            // A moment still ahead of the clock is ignored, since it would give negative times.
            if (given <= out.at) out.at = given;
        }
        return out;
    }();
    return o;
}

}  // namespace

void start_mark(const char* step) {
    const Origin& o = origin();
    if (!o.on) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - o.at).count();
    std::fprintf(stderr, "start %8.2f ms  %s\n", ms, step);
}

}  // namespace app
