// Showing part of the back buffer without swapping the whole of it, where the window system can.
#pragma once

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
    // Copies the rectangle of the back buffer to the window; the back buffer is left as it is.
    void present(const PixelRect& r) const;

private:
    GLFWwindow* window_;
    void* copy_ = nullptr;
};

}  // namespace app
