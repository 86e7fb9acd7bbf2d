// The terminal a command-line answer goes to.
#pragma once

namespace platform {

// A windowed Windows program started from a command prompt has no standard output of its own:
// this points standard output and error at the prompt's console, unless they were redirected.
// Elsewhere the program already writes to its terminal, and this does nothing.
void attach_parent_console();

}  // namespace platform
