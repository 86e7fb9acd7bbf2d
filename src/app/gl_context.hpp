// The window's OpenGL context and the calls that go to it. On X11 the program makes the context
// itself with GLX: the window library's own choice of a framebuffer configuration reads every
// attribute of every configuration the server offers, and does so twice (840 configurations under
// Xvfb, some 20 ms of the way to the first frame), where one request of GLX chooses. Elsewhere, and
// wherever no configuration of GLX's suits the window, the window library makes the context.
#pragma once

#include <cstdint>

struct GLFWwindow;

namespace app::gl {

// A window of the given inner size with an OpenGL 3 context made current; the window hints set
// before (visibility, class names, scaling) apply. Null when none could be made: the window
// library's error callback has then been told why.
GLFWwindow* create_window(int width, int height, const char* title);
// Lets go of the window's context, then of the window.
void destroy_window(GLFWwindow* window);

// These act on the context current on this thread (a window's from create_window, or one the
// window library made).
void* proc_address(const char* name);
bool extension_supported(const char* name);
void swap_interval(int interval);
void swap_buffers(GLFWwindow* window);

// X11: the GLX drawable the window's context draws to; 0 elsewhere.
std::uintptr_t drawable(GLFWwindow* window);

}  // namespace app::gl
