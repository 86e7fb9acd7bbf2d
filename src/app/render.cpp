#include "app/render.hpp"

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

namespace app {
namespace {

// What the window shows where no toolkit window draws.
constexpr unsigned char BACKDROP[3] = {6, 8, 6};

// Where this frame's backdrop sits: the first indices of the background list.
const ImDrawList* g_backdrop_list = nullptr;
unsigned g_backdrop_at = 0, g_backdrop_count = 0;

// A whole render clears to the backdrop's colour first, so the backdrop's rectangle, the size of
// the window and blended pixel by pixel under a software renderer, is left out of its first
// command there. False when the frame has no such rectangle at its start.
bool leave_out_backdrop(ImDrawData& data) {
    if (!g_backdrop_list || data.CmdListsCount == 0 || data.CmdLists[0] != g_backdrop_list) return false;
    ImDrawCmd& first = data.CmdLists[0]->CmdBuffer[0];
    if (first.IdxOffset != g_backdrop_at || first.ElemCount < g_backdrop_count || first.UserCallback) return false;
    first.IdxOffset += g_backdrop_count;
    first.ElemCount -= g_backdrop_count;
    return true;
}

void put_back_backdrop(ImDrawData& data) {
    ImDrawCmd& first = data.CmdLists[0]->CmdBuffer[0];
    first.IdxOffset -= g_backdrop_count;
    first.ElemCount += g_backdrop_count;
}

}  // namespace

void paint_backdrop() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const unsigned before = static_cast<unsigned>(list->IdxBuffer.Size);
    list->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y),
                        IM_COL32(BACKDROP[0], BACKDROP[1], BACKDROP[2], 255));
    g_backdrop_list = list;
    g_backdrop_at = before;
    g_backdrop_count = static_cast<unsigned>(list->IdxBuffer.Size) - before;
}

PixelRect pixels(const ImDrawData& data, const Rect& a, int fb_h) {
    const float sx = data.FramebufferScale.x, sy = data.FramebufferScale.y;
    const float ox = data.DisplayPos.x, oy = data.DisplayPos.y;
    return {static_cast<int>((a.x0 - ox) * sx), static_cast<int>(fb_h - (a.y1 - oy) * sy),
            static_cast<int>((a.x1 - a.x0) * sx), static_cast<int>((a.y1 - a.y0) * sy)};
}

void render(ImDrawData* data, const std::vector<Rect>& areas, bool whole, int fb_w, int fb_h) {
    glViewport(0, 0, fb_w, fb_h);
    if (whole) {
        glClearColor(BACKDROP[0] / 255.f, BACKDROP[1] / 255.f, BACKDROP[2] / 255.f, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
        const bool left_out = leave_out_backdrop(*data);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        if (left_out) put_back_backdrop(*data);
        return;
    }
    // No clear within an area: the backdrop, the first thing drawn, paints over the last frame
    // there. A clear of part of the window is a draw of its own to a software renderer, with
    // shaders and state of its own, and costs about as much as the area's toolkit draw.
    const auto own = clip_rects(*data);
    for (const Rect& a : areas) {
        // Only the lists that draw in the area: the others would be uploaded for nothing.
        std::vector<ImDrawList*> lists = clip_to(*data, own, a);
        ImDrawData within = *data;
        within.CmdLists = lists.data();
        within.CmdListsCount = static_cast<int>(lists.size());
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
