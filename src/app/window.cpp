// The native window and the toolkit's event loop. update runs at least twice a second, but a
// frame whose draw data has not changed is neither rendered nor swapped, and a frame that changed
// a little is rendered only where it changed: under a software renderer, rendering is almost all
// of an idle window's cost. Partial rendering needs the previous frame underneath: the back
// buffer itself where presents copy out of it or a swap keeps it, else a kept image.
#include "app/window.hpp"
#include "app/window_system.hpp"

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/damage.hpp"
#include "app/gl_context.hpp"
#include "app/region_present.hpp"
#include "app/render.hpp"
#include "app/start_trace.hpp"
#include "common/wake.hpp"
#include "platform/memory.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "theme/theme.hpp"

namespace app {
namespace {

std::string g_last_glfw_error = "unknown error";
// Frames still to draw at full pace after input, so a click's effect shows at once.
int g_eager_frames = 2;
bool g_must_present = true;

void on_glfw_error(int code, const char* description) {
    g_last_glfw_error = std::string(description ? description : "unknown error") + " (GLFW error " +
                        std::to_string(code) + ")";
}

// Set by every window event; a frame without one need not ask the X server for the window's
// size, focus and pointer again (each a round trip), since none of them can have changed.
bool g_events_seen = true;

void on_input() {
    g_eager_frames = 3;
    g_events_seen = true;
}
void on_cursor(GLFWwindow*, double, double) { on_input(); }
void on_button(GLFWwindow*, int, int, int) { on_input(); }
void on_scroll(GLFWwindow*, double, double) { on_input(); }
void on_key(GLFWwindow*, int, int, int, int) { on_input(); }
void on_char(GLFWwindow*, unsigned int) { on_input(); }
void on_focus(GLFWwindow*, int) { on_input(); }
void on_enter(GLFWwindow*, int) { on_input(); }
void on_exposed(GLFWwindow*) {
    g_must_present = true;
    g_events_seen = true;
}
// Set by a resize: even one back to the size the buffers were last given, which a resize in
// between may have changed.
bool g_resized = false;

void on_resized(GLFWwindow*, int, int) {
    g_must_present = true;
    g_resized = true;
    on_input();
}

// The window's minimum size, which a window manager keeps to. Without one the X server gives the
// window any size it is asked for, and the layout, which keeps its panels' sizes, would squeeze
// them for good: a smaller size is refused here as well.
int g_min_width = 0, g_min_height = 0;

void on_window_size(GLFWwindow* w, int width, int height) {
    if (width <= 0 || height <= 0 || glfwGetWindowAttrib(w, GLFW_ICONIFIED)) return;
    if (width < g_min_width || height < g_min_height)
        glfwSetWindowSize(w, std::max(width, g_min_width), std::max(height, g_min_height));
}

// Workers wake the loop through this; the lock keeps a wake from reaching GLFW once it is gone.
std::mutex g_wake_m;
bool g_wake_live = false;
// Set by a wake, taken by the frame it brings.
std::atomic<bool> g_woken{false};

void post_wake() {
    std::lock_guard lock(g_wake_m);
    if (!g_wake_live) return;
    g_woken.store(true, std::memory_order_relaxed);
    glfwPostEmptyEvent();
}

void enable_wakes(bool on) {
    {
        std::lock_guard lock(g_wake_m);
        g_wake_live = on;
    }
    common::set_wake_hook(on ? post_wake : nullptr);
}

// Installed before the toolkit's, which calls them in turn.
void install_wakeups(GLFWwindow* w) {
    glfwSetCursorPosCallback(w, on_cursor);
    glfwSetMouseButtonCallback(w, on_button);
    glfwSetScrollCallback(w, on_scroll);
    glfwSetKeyCallback(w, on_key);
    glfwSetCharCallback(w, on_char);
    glfwSetWindowFocusCallback(w, on_focus);
    glfwSetCursorEnterCallback(w, on_enter);
    glfwSetWindowRefreshCallback(w, on_exposed);
    glfwSetFramebufferSizeCallback(w, on_resized);
    glfwSetWindowSizeCallback(w, on_window_size);
}

// Even an unchanged frame is presented in full now and then, in case a buffer was lost behind our
// back without an expose event. Rarely: a whole frame costs as much as minutes of partial ones.
constexpr auto SAFETY_PRESENT = std::chrono::minutes(10);

// The kept image: an offscreen framebuffer the frames are rendered into and copied from.
struct Canvas {
    using GenFn = void (*)(GLsizei, GLuint*);
    using BindFn = void (*)(GLenum, GLuint);
    using TexFn = void (*)(GLenum, GLenum, GLenum, GLuint, GLint);
    using StatusFn = GLenum (*)(GLenum);
    using BlitFn = void (*)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum);
    using DelFn = void (*)(GLsizei, const GLuint*);
    GenFn gen = nullptr;
    BindFn bind = nullptr;
    TexFn attach = nullptr;
    StatusFn status = nullptr;
    BlitFn blit = nullptr;
    DelFn del = nullptr;
    GLuint fbo = 0, tex = 0;
    int w = 0, h = 0;

    bool load() {
        gen = reinterpret_cast<GenFn>(gl::proc_address("glGenFramebuffers"));
        bind = reinterpret_cast<BindFn>(gl::proc_address("glBindFramebuffer"));
        attach = reinterpret_cast<TexFn>(gl::proc_address("glFramebufferTexture2D"));
        status = reinterpret_cast<StatusFn>(gl::proc_address("glCheckFramebufferStatus"));
        blit = reinterpret_cast<BlitFn>(gl::proc_address("glBlitFramebuffer"));
        del = reinterpret_cast<DelFn>(gl::proc_address("glDeleteFramebuffers"));
        return gen && bind && attach && status && blit && del;
    }
    // False when no kept image can be had; frames are then rendered whole, straight to the window.
    bool resize(int width, int height) {
        if (width == w && height == h && fbo) return true;
        release();
        w = width;
        h = height;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gen(1, &fbo);
        bind(GL_FRAMEBUFFER, fbo);
        attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        bool ok = status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        bind(GL_FRAMEBUFFER, 0);
        if (!ok) release();
        return ok;
    }
    void release() {
        if (fbo) del(1, &fbo);
        if (tex) glDeleteTextures(1, &tex);
        fbo = tex = 0;
    }
    // Copies the kept image to the window's back buffer: all of it, or only the areas.
    void show(const std::vector<Rect>& areas, bool all, float scale_x, float scale_y) {
        bind(GL_READ_FRAMEBUFFER, fbo);
        bind(GL_DRAW_FRAMEBUFFER, 0);
        if (all) {
            blit(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        } else {
            for (const Rect& a : areas) {
                GLint x0 = static_cast<GLint>(a.x0 * scale_x), x1 = static_cast<GLint>(a.x1 * scale_x);
                GLint y0 = h - static_cast<GLint>(a.y1 * scale_y), y1 = h - static_cast<GLint>(a.y0 * scale_y);
                blit(x0, y0, x1, y1, x0, y0, x1, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            }
        }
        bind(GL_FRAMEBUFFER, 0);
    }

};

// Whether a swap leaves the shown frame in the back buffer (a copying swap, as the software
// renderer does): two marker colours are swapped in turn and read back. Anything else, such
// as flipping between two buffers, gets whole copies.
bool swap_keeps_back_buffer(GLFWwindow* window) {
    bool kept = true;
    for (unsigned char marker : {3, 5}) {
        glClearColor(marker / 255.f, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        gl::swap_buffers(window);
        unsigned char px[4] = {0, 0, 0, 0};
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        kept = kept && px[0] == marker;
    }
    return kept;
}

// Whether the font atlas can live on the GPU in one channel (see compact_font_texture).
bool one_channel_fonts() { return gl::extension_supported("GL_ARB_texture_swizzle"); }

// Where the atlas goes up in one channel, the toolkit's first upload in colour would only be
// replaced: it is lent a single white pixel to upload instead (the whole image in colour is four
// bytes a pixel written, copied and dropped again on the way to the first frame).
class OnePixelLoan {
public:
    explicit OnePixelLoan(ImFontAtlas& atlas) : atlas_(atlas) {
        std::swap(atlas_.TexPixelsRGBA32, pixels_);
        std::swap(atlas_.TexWidth, w_);
        std::swap(atlas_.TexHeight, h_);
    }
    ~OnePixelLoan() {
        std::swap(atlas_.TexPixelsRGBA32, pixels_);
        std::swap(atlas_.TexWidth, w_);
        std::swap(atlas_.TexHeight, h_);
    }
    OnePixelLoan(const OnePixelLoan&) = delete;
    OnePixelLoan& operator=(const OnePixelLoan&) = delete;

private:
    ImFontAtlas& atlas_;
    unsigned int white_ = 0xFFFFFFFFu;
    unsigned int* pixels_ = &white_;
    int w_ = 1, h_ = 1;
};

// The toolkit uploads its font atlas as RGBA, though only the alpha varies: one channel, read as
// white with that alpha, holds the same image in a quarter of the memory.
void compact_font_texture() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* alpha = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsAlpha8(&alpha, &w, &h);
    if (!alpha || !atlas->TexID || !one_channel_fonts()) return;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas->TexID)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

// Where the window system lets a program take the focus, the window comes to the front with it;
// elsewhere it asks for the user's attention.
void bring_forward(GLFWwindow* window) {
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
    glfwShowWindow(window);
    glfwFocusWindow(window);
    if (!glfwGetWindowAttrib(window, GLFW_FOCUSED)) glfwRequestWindowAttention(window);
    g_must_present = true;
    on_input();
}

// --- frame pacing ---
// When the next frame comes, and what the toolkit is told of the window for it. Input wakes the
// loop at once and keeps it at full pace for a few frames; otherwise a frame comes within the
// interval. Without an event the backend's window queries (each an X round trip) are skipped.
class FramePacer {
public:
    // Waits for the next frame (not before the first) and readies the toolkit's backends for it;
    // the caller then starts the toolkit's frame. True for the very first frame.
    bool next_frame(ImGuiIO& io) {
        const bool first = first_;
        double wait = g_eager_frames > 0 ? 1.0 / 60 : std::chrono::duration<double>(FRAME_INTERVAL).count();
        if (!first) glfwWaitEventsTimeout(wait);
        if (g_eager_frames > 0) --g_eager_frames;
        // A frame a wake brings is followed by one more soon: the toolkit lays some windows out
        // from the sizes of the frame before, so an outcome that changes them settles only in the
        // next frame, which would otherwise come at the next interval.
        if (g_woken.exchange(false, std::memory_order_relaxed)) g_eager_frames = std::max(g_eager_frames, 1);
        ImGui_ImplOpenGL3_NewFrame();
        if (g_events_seen || g_eager_frames > 0) ImGui_ImplGlfw_NewFrame();
        g_events_seen = false;
        // Our own clock, whether or not the toolkit backend looked at the window this frame.
        const double t = glfwGetTime();
        io.DeltaTime = last_time_ > 0 ? static_cast<float>(std::max(t - last_time_, 1e-4)) : 1.0f / 60;
        last_time_ = t;
        first_ = false;
        return first;
    }

private:
    bool first_ = true;
    double last_time_ = 0;
};

// --- damage tracking ---
Rect display_rect(const ImDrawData& data) {
    return {data.DisplayPos.x, data.DisplayPos.y, data.DisplayPos.x + data.DisplaySize.x,
            data.DisplayPos.y + data.DisplaySize.y};
}

// Which areas a frame changed against the last one drawn. Kept apart from presenting: it only
// compares draw data and knows nothing of buffers.
class DamageTracker {
public:
    // The areas to draw again: none when the frame draws what the last one did. Unless a present
    // is due anyway, an unchanged frame is found out without copying anything.
    const std::vector<Rect>& changes(const ImDrawData& data, bool due) {
        areas_.clear();
        if (!due && unchanged(prints_, data)) return areas_;
        areas_ = damage(prints_, data, display_rect(data));
        fingerprint(data, prints_);
        return areas_;
    }

private:
    std::vector<ListPrint> prints_;
    std::vector<Rect> areas_;
};

// --- presenting ---
// Where the window system can copy part of the back buffer to the window, every frame is
// presented that way and never swapped: a copy leaves the back buffer as it was, so it always
// holds the last frame, whatever a swap would have done to it. Elsewhere a swap is tried out, and
// where it does not keep the frame, frames go through the kept image.
class FramePresenter {
public:
    explicit FramePresenter(GLFWwindow* window)
        : regions_(window),
          copy_presents_(regions_.available()),
          back_kept_(copy_presents_ || swap_keeps_back_buffer(window)),
          can_keep_(!back_kept_ && canvas_.load()) {}
    FramePresenter(const FramePresenter&) = delete;
    FramePresenter& operator=(const FramePresenter&) = delete;
    ~FramePresenter() { canvas_.release(); }

    // Whether the buffers must first take this size (framebuffer pixels).
    bool needs_size(int w, int h) const { return !regions_.has_size(w, h); }
    bool safety_due(std::chrono::steady_clock::time_point now) const { return now - last_whole_ >= SAFETY_PRESENT; }

    // Renders the frame (whole, or only its changed areas where the last frame is still
    // underneath) and puts it on the window. False when the window system refused the present.
    bool show(ImDrawData* data, const std::vector<Rect>& areas, bool due, bool new_size, int w, int h) {
        const bool kept = can_keep_ && w > 0 && h > 0 && canvas_.resize(w, h);
        const bool whole = due || !(kept || back_kept_) || (areas.size() == 1 && areas[0] == display_rect(*data));
        if (whole) last_whole_ = std::chrono::steady_clock::now();
        if (new_size) regions_.take_size(w, h);
        if (kept) canvas_.bind(GL_FRAMEBUFFER, canvas_.fbo);
        render(data, areas, whole, w, h);
        // Without a back buffer that keeps the last frame, the window needs the whole image.
        if (kept) canvas_.show(areas, true, data->FramebufferScale.x, data->FramebufferScale.y);
        if (!copy_presents_) return regions_.swap();
        rects_.clear();
        if (whole) rects_.push_back({0, 0, w, h});
        else
            for (const Rect& a : areas) rects_.push_back(pixels(*data, a, h));
        return regions_.present(rects_);
    }

    // Puts the last frame on the window again without drawing it, where the back buffer still
    // holds it; false where it must be drawn again.
    bool repeat(int w, int h) {
        if (!copy_presents_) return false;
        rects_.assign(1, PixelRect{0, 0, w, h});
        return regions_.present(rects_);
    }

private:
    RegionPresenter regions_;
    Canvas canvas_;
    const bool copy_presents_, back_kept_, can_keep_;
    std::vector<PixelRect> rects_;  // reused, so idle frames allocate nothing
    std::chrono::steady_clock::time_point last_whole_ = std::chrono::steady_clock::now();
};

// --- the window ---
common::Result<GLFWwindow*> open_window(const WindowOptions& options) {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return common::err(g_last_glfw_error);
    outlive_refused_requests();
    start_mark("glfwInit");
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
    // Shown once its first frame is drawn, so it never appears empty.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = gl::create_window(options.width, options.height, options.title.c_str());
    start_mark("window and GL context");
    if (!window) {
        std::string why = g_last_glfw_error;
        glfwTerminate();
        return common::err(why);
    }
    glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    g_min_width = options.min_width;
    g_min_height = options.min_height;
    gl::swap_interval(1);
    install_wakeups(window);
    enable_wakes(true);
    return window;
}

void start_toolkit(GLFWwindow* window, ImFontAtlas* fonts) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(fonts);
    ImGui::GetIO().IniFilename = nullptr;  // no window state is saved between runs
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    start_mark("toolkit backends");
}

void close_window(GLFWwindow* window, bool toolkit_started = true) {
    enable_wakes(false);
    if (toolkit_started) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    gl::destroy_window(window);
    glfwTerminate();
}

}  // namespace

void prepare_renderer() {
    // Mesa's software renderer starts a rasterizer thread per core and wakes every one of them
    // for each frame. Frames here are mostly small partial updates, for which those wake-ups cost
    // more than the rasterizing itself, so it rasterizes on the thread that draws. A whole frame
    // then takes about twice as long (some 25 ms instead of 13 with two threads), which only a
    // resize or a page change asks for. A value the user set is kept, and the programs started
    // from here never see ours.
    if (!platform::env("LP_NUM_THREADS")) platform::set_own_environment("LP_NUM_THREADS", "0");
}

common::Result<void> run_window(const WindowOptions& options, const std::function<common::Result<void>()>& ready,
                                const std::function<VandryApp()>& create) {
    start_mark("window: begin");
    // The fonts are read and their atlas built while the window and its GL context are made, each
    // a good part of the time to the first frame. Nothing else touches the toolkit meanwhile: its
    // context is made only once the atlas is done.
    auto fonts = std::make_unique<ImFontAtlas>();
    std::thread font_builder([atlas = fonts.get()] {
        start_mark("font atlas: begin");
        theme::setup_emoji_fonts(*atlas);
        start_mark("font atlas: built");
    });
    auto opened = open_window(options);
    font_builder.join();
    start_mark("font atlas joined");
    auto readied = ready();
    start_mark("machines ready");
    if (!readied) {
        if (opened) close_window(*opened, false);
        return readied;
    }
    if (!opened) return std::move(opened).take_error();
    GLFWwindow* window = *opened;
    start_toolkit(window, fonts.get());
    theme::apply();
    VandryApp state = create();
    start_mark("state created");

    ImGuiIO& io = ImGui::GetIO();
    {
        FramePacer pacer;
        DamageTracker tracker;
        FramePresenter presenter(window);
        start_mark("presenter");
        int presented = 0;
        bool shown = false;
        // The backend puts the atlas on the GPU in the first frame it readies.
        const bool one_channel = one_channel_fonts();
        bool uploaded = false;
        for (;;) {
            // A close the window system asks for waits for the user's word while jobs run.
            if (glfwWindowShouldClose(window) || state.close_confirmed) {
                if (state.may_close()) break;
                glfwSetWindowShouldClose(window, GLFW_FALSE);
                on_input();
            }
            // The backend has uploaded the atlas by now; it is changed before NewFrame, which locks
            // it until Render.
            std::optional<OnePixelLoan> loan;
            if (!uploaded && one_channel) loan.emplace(*io.Fonts);
            const bool first = pacer.next_frame(io);
            loan.reset();
            uploaded = true;
            if (first) {
                if (!shown) start_mark("backends' first frame (shaders, font texture)");
                compact_font_texture();
                theme::shrink_glyph_index();
                theme::release_font_sources();  // the atlas lives on the GPU now
            }
            ImGui::NewFrame();
            paint_backdrop();
            state.update();
            if (!shown) start_mark("first update");
            if (std::exchange(state.raise_window, false)) bring_forward(window);
            ImGui::Render();
            if (!shown) start_mark("first draw data");

            ImDrawData* data = ImGui::GetDrawData();
            const int w = static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x);
            const int h = static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y);
            // A new size, whether its event came yet or not, is drawn whole into buffers of that size.
            const bool new_size = g_resized || presenter.needs_size(w, h);
            const bool due = g_must_present || new_size || presenter.safety_due(std::chrono::steady_clock::now());
            const auto& areas = tracker.changes(*data, due);
            if (areas.empty() && !due) continue;
            g_must_present = false;
            g_resized = false;
            // A refused present is made good soon by a whole one, at the size the window has then.
            if (!presenter.show(data, areas, due, new_size, w, h)) {
                g_must_present = true;
                g_events_seen = true;
                g_eager_frames = std::max(g_eager_frames, 1);
            }
            // The first frame was drawn while the window was hidden: the window now shows with it.
            if (!shown) {
                start_mark("first frame rendered");
                shown = true;
                glfwShowWindow(window);
                start_mark("shown");
                if (!presenter.repeat(w, h)) g_must_present = true;
                start_mark("first frame presented");
            }
            // The first frames compile the renderer's shaders, whose working memory is freed again.
            if (presented < 5) {
                ++presented;
                platform::release_free_memory();
            }
        }
    }  // the presenter's GL objects go while the context is still there
    close_window(window);
    return common::success();
}

}  // namespace app
