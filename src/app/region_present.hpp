// Showing part of the back buffer without swapping the whole of it, where the window system can.
#pragma once

#include <vector>

struct GLFWwindow;

namespace app {

// A rectangle of the framebuffer, in pixels, with the origin at the bottom left (as OpenGL has it).
struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;
};

class RegionPresenter {
public:
    // Needs the window's context to be current.
    explicit RegionPresenter(GLFWwindow* window);
    bool available() const { return copy_ != nullptr; }
    // Whether the back buffer has this size (framebuffer pixels), as far as this presenter made it.
    bool has_size(int w, int h) const { return w == w_ && h == h_; }
    // Has the back buffer take the window's present size, w × h, from the next draw on. A window
    // that is only ever copied from is never told of a resize otherwise. What the buffer held is
    // lost: the next frame is drawn whole.
    void take_size(int w, int h);
    // Copies the rectangles of the back buffer, as far as they lie within the buffer, to the
    // window; the back buffer is left as it is. False when the window system refused one: the
    // window may show anything there until the next whole present.
    bool present(const std::vector<PixelRect>& rects);
    // Swaps the buffers; false when the window system refused it.
    bool swap();

private:
    GLFWwindow* window_;
    void* copy_ = nullptr;
    int w_ = -1, h_ = -1;  // -1 when unknown
};

}  // namespace app
