// X11: requests whose refusal the caller handles, rather than Xlib's own handler ending the
// process (or the program's, reporting it).
#pragma once

#include <X11/Xlib.h>

namespace app::x11 {

// Set by counting_refusals' handler; the UI thread alone makes X requests.
inline bool g_refused = false;

inline int note_refusal(Display*, XErrorEvent*) {
    g_refused = true;
    return 0;
}

// Runs `f` with its requests' errors counted; false when one was refused. The first wait leaves
// earlier requests' errors to whoever made them; the second brings in this one's before the
// handler is put back.
template <class F>
bool counting_refusals(Display* display, F&& f) {
    XSync(display, False);
    g_refused = false;
    XErrorHandler before = XSetErrorHandler(note_refusal);
    f();
    XSync(display, False);
    XSetErrorHandler(before);
    return !g_refused;
}

}  // namespace app::x11
