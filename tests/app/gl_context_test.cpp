// The window's own OpenGL context on X11: made by the program for the window's visual, current,
// of version 3 or later, double-buffered, and drawing into the back buffer that presents copy from.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <cstdlib>
#include <string>

#include "app/gl_context.hpp"
#include "app/window_system.hpp"

namespace {

TEST(GlContext, OwnContextForTheWindowsVisual) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    static const bool glfw = glfwInit();
    ASSERT_TRUE(glfw);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = app::gl::create_window(64, 48, "context test");
    ASSERT_TRUE(window);
    // Made here, not by the window library, and drawing to the X window itself.
    EXPECT_EQ(glfwGetWindowAttrib(window, GLFW_CLIENT_API), GLFW_NO_API);
    EXPECT_EQ(app::gl::drawable(window), static_cast<std::uintptr_t>(glfwGetX11Window(window)));
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);

    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    EXPECT_GE(std::atoi(version.c_str()), 3) << version;
    GLint doubled = 0;
    glGetIntegerv(GL_DOUBLEBUFFER, &doubled);
    EXPECT_TRUE(doubled);

    EXPECT_TRUE(app::gl::extension_supported("GL_ARB_texture_swizzle"));
    EXPECT_TRUE(app::gl::extension_supported("GLX_MESA_copy_sub_buffer"));
    EXPECT_FALSE(app::gl::extension_supported("GL_VANDRY_no_such_thing"));
    EXPECT_FALSE(app::gl::extension_supported("GLX_MESA_copy"));
    EXPECT_NE(app::gl::proc_address("glGenFramebuffers"), nullptr);

    glClearColor(0, 230 / 255.f, 100 / 255.f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char px[4] = {};
    glReadBuffer(GL_BACK);
    glReadPixels(3, 3, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 230);
    EXPECT_EQ(px[2], 100);
    app::gl::swap_interval(1);
    app::gl::swap_buffers(window);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    app::gl::destroy_window(window);
    EXPECT_EQ(glXGetCurrentContext(), nullptr);
}

// A focus given to a window that is not on the screen is refused by the server; Xlib's own handler
// would end the program for it (as it did when a request to bring the window forward met an
// unmap from outside). The program's handler reports it and goes on.
TEST(WindowSystem, ARefusedRequestDoesNotEndTheProgram) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    static const bool glfw = glfwInit();
    ASSERT_TRUE(glfw);
    app::outlive_refused_requests();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = app::gl::create_window(64, 48, "refusal test");
    ASSERT_TRUE(window);
    Display* display = glfwGetX11Display();
    const unsigned before = app::refused_requests();
    testing::internal::CaptureStderr();
    XSetInputFocus(display, glfwGetX11Window(window), RevertToParent, CurrentTime);  // never mapped
    XSync(display, False);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(app::refused_requests(), before + 1);
    EXPECT_NE(said.find("Vandry: the X server refused a request (BadMatch"), std::string::npos) << said;
    EXPECT_NE(said.find("carrying on"), std::string::npos) << said;
    app::gl::destroy_window(window);
}

}  // namespace
