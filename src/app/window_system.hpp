// The window system's own ways of ending a program, taken away where they are not the program's
// to decide.
#pragma once

namespace app {

// X11: a request the server refuses (a focus given to a window someone has just unmapped, a
// property of a window already gone) is reported on standard error and the program goes on;
// Xlib's own handler would end the whole program for it. A lost connection still ends it.
// Elsewhere nothing to do. Call once the window library has opened its display.
void outlive_refused_requests();

// How many refused requests have been reported so far.
unsigned refused_requests();

}  // namespace app
