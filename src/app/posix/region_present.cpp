// X11: GLX_MESA_copy_sub_buffer, which Mesa offers with every driver, its software renderers
// included. There a present of a few changed pixels puts only those pixels, instead of the whole
// window, to the X server.
#include "app/region_present.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

namespace app {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

}  // namespace

RegionPresenter::RegionPresenter(GLFWwindow* window) : window_(window) {
    if (!glfwGetGLXWindow(window) || !glfwExtensionSupported("GLX_MESA_copy_sub_buffer")) return;
    copy_ = reinterpret_cast<void*>(glfwGetProcAddress("glXCopySubBufferMESA"));
}

void RegionPresenter::present(const PixelRect& r) const {
    if (!copy_ || r.w <= 0 || r.h <= 0) return;
    reinterpret_cast<CopySubBuffer>(copy_)(glfwGetX11Display(), glfwGetGLXWindow(window_), r.x, r.y, r.w, r.h);
}

}  // namespace app
