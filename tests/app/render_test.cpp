// Rendering only where a frame changed, on a real OpenGL context: on top of the frame before, it
// must give exactly the pixels of the whole frame rendered afresh.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/damage.hpp"
#include "app/gl_context.hpp"
#include "app/imgui_ui.hpp"
#include "app/render.hpp"
#include "theme/theme.hpp"

namespace {

constexpr int W = 360, H = 240;

// One frame of the test window; `step` tells the first frame (0) from the next (1).
using Body = std::function<void(int step)>;

struct Case {
    const char* name;
    Body body;
    float most_redrawn = 1;  // the share of the window its areas may cover
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void text_lines(int step) {
    for (int i = 0; i < 8; ++i) ImGui::TextUnformatted("a line that stays as it is");
    ImGui::Text("653.%d MB / 23.5 GB", step);
}

// A sparkline that gains a point, as a stopped machine's does every few seconds.
void growing_line(int step) {
    ImDrawList* d = ImGui::GetWindowDrawList();
    std::vector<ImVec2> pts;
    for (int i = 0; i < 30 + step; ++i) pts.push_back(ImVec2(40.0f + 4.0f * i, 150.0f - static_cast<float>((i * 7) % 40)));
    d->AddPolyline(pts.data(), static_cast<int>(pts.size()), IM_COL32(0, 230, 100, 255), 0, 1.5f);
    ImGui::TextUnformatted("CPU");
}

// A filled chart whose newest sample jumps: one tall quad changes shape.
void chart_spike(int step) {
    ImDrawList* d = ImGui::GetWindowDrawList();
    for (int i = 0; i < 20; ++i) {
        float top = i == 19 && step ? 30.0f : 200.0f - static_cast<float>(i);
        d->AddRectFilled(ImVec2(20.0f + 10.0f * i, top), ImVec2(28.0f + 10.0f * i, 220.0f), IM_COL32(90, 160, 240, 48));
    }
}

// Sparklines in rows 40 px apart, all gaining a point: changes close enough to be drawn as one.
void sparkline_rows(int step) {
    ImDrawList* d = ImGui::GetWindowDrawList();
    for (int row = 0; row < 5; ++row) {
        ImGui::TextUnformatted("a machine");
        std::vector<ImVec2> pts;
        for (int i = 0; i < 12 + step; ++i) pts.push_back(ImVec2(200.0f + 2.0f * i, 40.0f * row + 20.0f - (i % 3)));
        d->AddPolyline(pts.data(), static_cast<int>(pts.size()), IM_COL32(160, 160, 160, 255), 0, 1.0f);
        ImGui::Dummy(ImVec2(10, 20));
    }
}

// A card around a chart that gains a point, as the Performance page's do while their history
// fills: the vertices after the new point move along the buffers.
void card_chart(int step) {
    app::ImguiUi imgui;
    app::Ui& ui = imgui;
    ui.begin_frame("card", app::FrameStyle{theme::BG_CARD, theme::BG_RAISED, 10, 12, 12, true});
    ui.text("CPU", {.color = theme::TEXT});
    std::vector<float> v;
    for (int i = 0; i < 90 + step; ++i) v.push_back(static_cast<float>((i * 37) % 100));
    ui.chart(v, 100, theme::ACCENT, 110);
    ui.end_frame();
    ui.text("Rolling window, sampled once per second.", {.color = theme::MUTED});
}

// A label between lines that stay, gaining a glyph.
void wider_label(int step) {
    for (int i = 0; i < 4; ++i) ImGui::TextUnformatted("a line that stays as it is");
    ImGui::TextUnformatted(step ? "10% used" : "9% used");
    for (int i = 0; i < 4; ++i) ImGui::TextUnformatted("a line that stays as it is");
}

void second_window(int step) {
    ImGui::TextUnformatted("behind");
    if (!step) return;
    ImGui::SetNextWindowPos(ImVec2(120, 60));
    ImGui::SetNextWindowSize(ImVec2(160, 90));
    ImGui::Begin("Create New VM");
    ImGui::TextUnformatted("form");
    ImGui::End();
}

class PartialRender : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        // Once for the whole run: terminating would unload the GL driver with its memory still
        // allocated, which the leak checker would take for leaks.
        static const bool glfw = glfwInit();
        ASSERT_TRUE(glfw);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window_ = app::gl::create_window(W, H, "render test");
        ASSERT_TRUE(window_);
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(W, H);
        theme::setup_emoji_fonts();
        theme::apply();
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));
        // An offscreen target: a hidden window's own pixels are not guaranteed to be kept.
        auto gen = reinterpret_cast<void (*)(GLsizei, GLuint*)>(app::gl::proc_address("glGenFramebuffers"));
        bind_ = reinterpret_cast<void (*)(GLenum, GLuint)>(app::gl::proc_address("glBindFramebuffer"));
        auto attach =
            reinterpret_cast<void (*)(GLenum, GLenum, GLenum, GLuint, GLint)>(app::gl::proc_address("glFramebufferTexture2D"));
        ASSERT_TRUE(gen && bind_ && attach);
        glGenTextures(1, &tex_);
        glBindTexture(GL_TEXTURE_2D, tex_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gen(1, &fbo_);
        bind_(GL_FRAMEBUFFER, fbo_);
        attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
    }
    void TearDown() override {
        if (!window_) return;
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext();
        app::gl::destroy_window(window_);
    }

    ImDrawData& frame(const Body& body, int step) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::GetIO().DeltaTime = 0.5f;
        ImGui::NewFrame();
        app::paint_backdrop();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(W, H));
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
        body(step);
        ImGui::End();
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

    std::vector<unsigned char> pixels() {
        std::vector<unsigned char> px(static_cast<std::size_t>(W) * H * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    }

    GLFWwindow* window_ = nullptr;
    void (*bind_)(GLenum, GLuint) = nullptr;
    GLuint fbo_ = 0, tex_ = 0;
};

TEST_P(PartialRender, GivesThePixelsOfTheWholeFrame) {
    const Body& body = GetParam().body;
    frame(body, 0);  // the toolkit sizes new windows in their first frame
    ImDrawData& before = frame(body, 0);
    app::render(&before, {}, true, W, H);
    std::vector<app::ListPrint> prints;
    app::fingerprint(before, prints);

    ImDrawData& now = frame(body, 1);
    const app::Rect full{0, 0, W, H};
    const auto areas = app::damage(prints, now, full);
    ASSERT_FALSE(areas.empty()) << "the frame changed";
    app::render(&now, areas, false, W, H);
    const auto partial = pixels();
    std::vector<app::ListPrint> drawn;
    app::fingerprint(now, drawn);
    // A whole render leaves the backdrop to its clear, and the frame's draw data as it found it.
    app::render(&now, {}, true, W, H);
    const auto whole = pixels();
    EXPECT_TRUE(app::unchanged(drawn, now));

    std::size_t differ = 0;
    for (std::size_t i = 0; i < whole.size(); i += 4)
        if (partial[i] != whole[i] || partial[i + 1] != whole[i + 1] || partial[i + 2] != whole[i + 2]) ++differ;
    EXPECT_EQ(differ, 0u) << "pixels left as the frame before had them, in " << areas.size() << " area(s)";
    float redrawn = 0;
    for (const auto& a : areas) redrawn += (a.x1 - a.x0) * (a.y1 - a.y0);
    EXPECT_LE(redrawn, GetParam().most_redrawn * W * H);
}

INSTANTIATE_TEST_SUITE_P(Changes, PartialRender,
                         ::testing::Values(Case{"digits", text_lines}, Case{"sparkline", growing_line},
                                           Case{"chart", chart_spike}, Case{"rows", sparkline_rows},
                                           Case{"card", card_chart, 0.1f}, Case{"label", wider_label, 0.05f},
                                           Case{"window", second_window}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
