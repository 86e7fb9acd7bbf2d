#include "app/render.hpp"

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

namespace app {

PixelRect pixels(const ImDrawData& data, const Rect& a, int fb_h) {
    const float sx = data.FramebufferScale.x, sy = data.FramebufferScale.y;
    const float ox = data.DisplayPos.x, oy = data.DisplayPos.y;
    return {static_cast<int>((a.x0 - ox) * sx), static_cast<int>(fb_h - (a.y1 - oy) * sy),
            static_cast<int>((a.x1 - a.x0) * sx), static_cast<int>((a.y1 - a.y0) * sy)};
}

void render(ImDrawData* data, const std::vector<Rect>& areas, bool whole, int fb_w, int fb_h) {
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(6 / 255.f, 8 / 255.f, 6 / 255.f, 1.f);
    if (whole) {
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        return;
    }
    const auto own = clip_rects(*data);
    for (const Rect& a : areas) {
        // Only the lists that draw in the area: the others would be uploaded for nothing.
        std::vector<ImDrawList*> lists = clip_to(*data, own, a);
        ImDrawData within = *data;
        within.CmdLists = lists.data();
        within.CmdListsCount = static_cast<int>(lists.size());
        const PixelRect p = pixels(*data, a, fb_h);
        glEnable(GL_SCISSOR_TEST);
        glScissor(p.x, p.y, p.w, p.h);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        ImGui_ImplOpenGL3_RenderDrawData(&within);
    }
    // The commands' own rectangles back, so the frame can still be rendered whole.
    std::size_t k = 0;
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer) {
            const Rect& c = own[k++];
            cmd.ClipRect = ImVec4(c.x0, c.y0, c.x1, c.y1);
        }
}

}  // namespace app
