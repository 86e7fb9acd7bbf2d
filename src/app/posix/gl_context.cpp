// X11: a GLX context for the visual the window already has. One glXChooseFBConfig request sorts
// the server's configurations, fewest extras first, and the first of the window's visual is taken
// (under Xvfb the only one, the same the window library picks).
// A context refused by the server is an X error, which Xlib's own handler answers by ending the
// process, so every request that can be refused is made with the errors counted instead.
#include "app/gl_context.hpp"

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include "app/posix/x_errors.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace app::gl {
namespace {

struct Own {
    GLFWwindow* window = nullptr;
    GLXContext context = nullptr;
    Display* display = nullptr;
    Window drawable = 0;
    int screen = 0;
};
std::vector<Own> g_own;  // the windows whose context is ours; touched by the UI thread alone

const Own* own_of(GLFWwindow* window) {
    auto it = std::find_if(g_own.begin(), g_own.end(), [&](const Own& o) { return o.window == window; });
    return it == g_own.end() ? nullptr : &*it;
}

// The context current on this thread, when it is one of ours.
const Own* own_current() {
    const GLXContext current = glXGetCurrentContext();
    if (!current) return nullptr;
    auto it = std::find_if(g_own.begin(), g_own.end(), [&](const Own& o) { return o.context == current; });
    return it == g_own.end() ? nullptr : &*it;
}

bool has_word(const char* list, std::string_view word) {
    if (!list) return false;
    for (std::string_view rest(list); !rest.empty();) {
        const auto end = std::min(rest.find(' '), rest.size());
        if (rest.substr(0, end) == word) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

template <class F>
F glx_proc(const char* name) {
    return reinterpret_cast<F>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

GLXFBConfig choose_config(Display* display, int screen, VisualID visual) {
    const int wanted[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                          GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DOUBLEBUFFER, True, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, screen, wanted, &count);
    GLXFBConfig found = nullptr;
    for (int i = 0; configs && i < count && !found; ++i) {
        int id = 0;
        if (glXGetFBConfigAttrib(display, configs[i], GLX_VISUAL_ID, &id) == Success &&
            static_cast<VisualID>(id) == visual)
            found = configs[i];
    }
    if (configs) XFree(configs);
    return found;
}

// OpenGL 3.0 or later, as the window library asks for it; a context of the older kind where the
// server knows no versions.
GLXContext make_context(Display* display, int screen, GLXFBConfig config) {
    using CreateWithAttribs = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
    GLXContext context = nullptr;
    const auto create = glx_proc<CreateWithAttribs>("glXCreateContextAttribsARB");
    if (create && has_word(glXQueryExtensionsString(display, screen), "GLX_ARB_create_context")) {
        const int version[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 0, None};
        if (!x11::counting_refusals(display, [&] { context = create(display, config, nullptr, True, version); }))
            context = nullptr;
    }
    if (!context &&
        !x11::counting_refusals(display, [&] { context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True); }))
        context = nullptr;
    return context;
}

bool make_own_context(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    const Window drawable = glfwGetX11Window(window);
    int major = 0, minor = 0;
    if (!display || !drawable || !glXQueryVersion(display, &major, &minor) || (major == 1 && minor < 3)) return false;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display, drawable, &attrs)) return false;
    const int screen = XScreenNumberOfScreen(attrs.screen);
    GLXFBConfig config = choose_config(display, screen, XVisualIDFromVisual(attrs.visual));
    if (!config) return false;
    GLXContext context = make_context(display, screen, config);
    if (!context) return false;
    Bool current = False;
    if (!x11::counting_refusals(display, [&] { current = glXMakeCurrent(display, drawable, context); }) || !current) {
        glXDestroyContext(display, context);
        return false;
    }
    g_own.push_back({window, context, display, drawable, screen});
    return true;
}

}  // namespace

GLFWwindow* create_window(int width, int height, const char* title) {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    if (window && make_own_context(window)) return window;
    if (window) glfwDestroyWindow(window);
    // The window library's own choice, with a visual it picks for its configuration.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (window) glfwMakeContextCurrent(window);
    return window;
}

void destroy_window(GLFWwindow* window) {
    if (const Own* o = own_of(window)) {
        if (glXGetCurrentContext() == o->context) glXMakeCurrent(o->display, None, nullptr);
        glXDestroyContext(o->display, o->context);
        g_own.erase(g_own.begin() + (o - g_own.data()));
    }
    glfwDestroyWindow(window);
}

void* proc_address(const char* name) { return glx_proc<void*>(name); }

bool extension_supported(const char* name) {
    const Own* o = own_current();
    if (!o) return glfwExtensionSupported(name) == GLFW_TRUE;
    if (std::strncmp(name, "GLX_", 4) == 0) return has_word(glXQueryExtensionsString(o->display, o->screen), name);
    using GetStringi = const GLubyte* (*)(GLenum, GLuint);
    const auto get = glx_proc<GetStringi>("glGetStringi");
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; get && i < count; ++i)
        if (const auto* ext = get(GL_EXTENSIONS, static_cast<GLuint>(i)); ext && std::strcmp(reinterpret_cast<const char*>(ext), name) == 0)
            return true;
    return false;
}

void swap_interval(int interval) {
    const Own* o = own_current();
    if (!o) {
        glfwSwapInterval(interval);
        return;
    }
    // In the window library's order of preference.
    const char* exts = glXQueryExtensionsString(o->display, o->screen);
    if (has_word(exts, "GLX_EXT_swap_control")) {
        if (auto set = glx_proc<void (*)(Display*, GLXDrawable, int)>("glXSwapIntervalEXT")) set(o->display, o->drawable, interval);
    } else if (has_word(exts, "GLX_MESA_swap_control")) {
        if (auto set = glx_proc<int (*)(unsigned)>("glXSwapIntervalMESA")) set(static_cast<unsigned>(interval));
    } else if (has_word(exts, "GLX_SGI_swap_control") && interval > 0) {
        if (auto set = glx_proc<int (*)(int)>("glXSwapIntervalSGI")) set(interval);
    }
}

void swap_buffers(GLFWwindow* window) {
    if (const Own* o = own_of(window)) glXSwapBuffers(o->display, o->drawable);
    else glfwSwapBuffers(window);
}

std::uintptr_t drawable(GLFWwindow* window) {
    if (const Own* o = own_of(window)) return o->drawable;
    return glfwGetGLXWindow(window);
}

}  // namespace app::gl
