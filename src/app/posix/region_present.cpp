// X11: GLX_MESA_copy_sub_buffer, which Mesa offers with every driver, its software renderers
// included. There a present of a few changed pixels puts only those pixels, instead of the whole
// window, to the X server.
//
// The X server's refusal of a present is an X error, which Xlib's own handler answers by ending
// the process; a present here counts it instead. The window library resets the handler after
// each of its own requests, so ours is installed around each present, not once.
#include "app/region_present.hpp"

#include "app/gl_context.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include "app/posix/x_errors.hpp"

#include <algorithm>

namespace app {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

}  // namespace

RegionPresenter::RegionPresenter(GLFWwindow* window) : window_(window) {
    // The buffers take the window's size with the first draw.
    glfwGetFramebufferSize(window, &w_, &h_);
    if (!gl::drawable(window) || !gl::extension_supported("GLX_MESA_copy_sub_buffer")) return;
    copy_ = gl::proc_address("glXCopySubBufferMESA");
}

void RegionPresenter::take_size(int w, int h) {
    // Mesa's software renderer looks at the window's size again only after a swap (making its
    // context current again is not enough); until then a copy reads a buffer of the old size,
    // beyond its end when the window grew, and from the old top when it shrank. The swap shows
    // the last frame once more, at the top left where it already is.
    if (copy_) swap();
    w_ = w;
    h_ = h;
}

bool RegionPresenter::present(const std::vector<PixelRect>& rects) {
    if (!copy_ || rects.empty()) return true;
    Display* display = glfwGetX11Display();
    const auto drawable = static_cast<GLXDrawable>(gl::drawable(window_));
    const bool ok = x11::counting_refusals(display, [&] {
        for (const PixelRect& r : rects) {
            const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
            const int x1 = std::min(r.x + r.w, w_), y1 = std::min(r.y + r.h, h_);
            if (x1 > x0 && y1 > y0)
                reinterpret_cast<CopySubBuffer>(copy_)(display, drawable, x0, y0, x1 - x0, y1 - y0);
        }
    });
    // The server's size and ours parted: the next frame takes the window's size afresh.
    if (!ok) w_ = h_ = -1;
    return ok;
}

bool RegionPresenter::swap() {
    return x11::counting_refusals(glfwGetX11Display(), [&] { gl::swap_buffers(window_); });
}

}  // namespace app
