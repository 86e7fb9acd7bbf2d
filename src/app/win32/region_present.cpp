// Windows: WGL has no way to present part of the back buffer, so every present is a whole swap,
// and a swap chain follows the window's size by itself.
#include "app/region_present.hpp"

#include "app/gl_context.hpp"

#include <GLFW/glfw3.h>

namespace app {

RegionPresenter::RegionPresenter(GLFWwindow* window) : window_(window) { glfwGetFramebufferSize(window, &w_, &h_); }

void RegionPresenter::take_size(int w, int h) {
    w_ = w;
    h_ = h;
}

bool RegionPresenter::present(const std::vector<PixelRect>&) { return true; }

bool RegionPresenter::swap() {
    gl::swap_buffers(window_);
    return true;
}

}  // namespace app
