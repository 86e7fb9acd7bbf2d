// Partial presents on a real window: within the back buffer they are put; one the X server
// refuses, as when the window's size and the buffer's parted, is reported and the program goes on.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <cstdlib>

#include "app/gl_context.hpp"
#include "app/region_present.hpp"

namespace {

constexpr int W = 200, H = 150;

class RegionPresent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        static const bool glfw = glfwInit();
        ASSERT_TRUE(glfw);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window_ = app::gl::create_window(W, H, "present test");
        ASSERT_TRUE(window_);
    }
    void TearDown() override {
        if (window_) app::gl::destroy_window(window_);
    }
    // A frame in the back buffer, at whatever size the buffer has.
    static void draw() {
        glClearColor(0, 0.9f, 0.4f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    GLFWwindow* window_ = nullptr;
};

TEST_F(RegionPresent, KeepsWithinTheBufferAndSurvivesARefusal) {
    app::RegionPresenter regions(window_);
    ASSERT_TRUE(regions.available()) << "Mesa offers GLX_MESA_copy_sub_buffer with every driver";
    regions.take_size(W, H);
    draw();
    EXPECT_TRUE(regions.present({{0, 0, W, H}, {10, 10, 20, 20}}));
    // Rectangles reaching past the buffer are cut to it.
    EXPECT_TRUE(regions.present({{-10, -10, W + 40, H + 40}, {W - 5, H - 5, 50, 50}}));
    EXPECT_TRUE(regions.present({{W + 10, 0, 10, 10}})) << "nothing left to put";

    // Told of a size the buffer has not got, as when the window was resized again between the
    // look at its size and the driver's: the server refuses the copy.
    regions.take_size(2 * W, 2 * H);
    draw();
    EXPECT_FALSE(regions.present({{0, 0, 2 * W, 2 * H}}));
    EXPECT_FALSE(regions.has_size(2 * W, 2 * H)) << "the next frame takes the size afresh";

    regions.take_size(W, H);
    draw();
    EXPECT_TRUE(regions.present({{0, 0, W, H}}));
    EXPECT_TRUE(regions.swap());
}

}  // namespace
