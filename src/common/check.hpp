// The toolkit's own contract checks (IM_ASSERT) and ours, live in every build: a violated one
// names itself on standard error and stops the program, on either system, instead of drawing from
// a broken state. Dear ImGui reads this file through IMGUI_USER_CONFIG before anything else.
#pragma once

namespace common {

// Prints "check failed: EXPR (FILE:LINE)" on standard error and aborts.
[[noreturn]] void check_failed(const char* expression, const char* file, int line);

}  // namespace common

#ifdef NDEBUG
#define VANDRY_CHECK(expr) ((void)0)
#else
#define VANDRY_CHECK(expr) ((expr) ? (void)0 : ::common::check_failed(#expr, __FILE__, __LINE__))
#endif
#define IM_ASSERT(expr) VANDRY_CHECK(expr)
