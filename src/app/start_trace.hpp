// Where the time to the first frame goes: with VANDRY_START_TRACE set, each step of the start
// prints the milliseconds since the program was started on standard error. The variable holds the
// steady clock's nanoseconds at the start, as the launcher read them (bench_first_paint sets it
// just before exec); any other value counts from the first mark. Unset, nothing is printed.
#pragma once

namespace app {

void start_mark(const char* step);

}  // namespace app
