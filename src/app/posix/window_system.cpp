#include "app/window_system.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>

namespace app {
namespace {

std::atomic<unsigned> g_refused{0};
// Enough to see what happened; a storm of them would drown everything else written.
constexpr unsigned MOST_REPORTED = 10;

int report_refusal(Display* display, XErrorEvent* event) {
    const unsigned n = ++g_refused;
    if (n > MOST_REPORTED) return 0;
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    std::fprintf(stderr, "Vandry: the X server refused a request (%s, request %d.%d); carrying on%s\n", text,
                 event->request_code, event->minor_code, n == MOST_REPORTED ? " (further refusals not shown)" : "");
    return 0;
}

}  // namespace

void outlive_refused_requests() { XSetErrorHandler(report_refusal); }

unsigned refused_requests() { return g_refused; }

}  // namespace app
