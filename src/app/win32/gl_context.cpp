// Windows: the window library's own WGL context.
#include "app/gl_context.hpp"

#include <GLFW/glfw3.h>

namespace app::gl {

// Thin wrappers over GLFW; create_window makes the new context current on the calling thread,
// which proc_address, extension_supported and swap_interval need before they can work.
GLFWwindow* create_window(int width, int height, const char* title) {
    // A minimum of 3.0, since start_toolkit's "#version 130" shaders need it.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (window) glfwMakeContextCurrent(window);
    return window;
}

void destroy_window(GLFWwindow* window) { glfwDestroyWindow(window); }

void* proc_address(const char* name) { return reinterpret_cast<void*>(glfwGetProcAddress(name)); }

bool extension_supported(const char* name) { return glfwExtensionSupported(name) == GLFW_TRUE; }

void swap_interval(int interval) { glfwSwapInterval(interval); }

void swap_buffers(GLFWwindow* window) { glfwSwapBuffers(window); }

// Constant for any window: RegionPresenter here swaps whole buffers and asks for no drawable.
std::uintptr_t drawable(GLFWwindow*) { return 0; }

}  // namespace app::gl
