// The main window's regions. The toolkit has no docked panels, so each region's rectangle is
// computed every frame in creation order (earlier regions take the full width or height first)
// and drawn as an undecorated window; the jobs pane and the machine list resize by splitters.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.hpp"
#include "app/hosts_state.hpp"
#include "app/imgui_ui.hpp"
#include "app/present.hpp"
#include "theme/theme.hpp"

namespace app {
namespace {

// Lays out and draws the main window anew each frame. draw_window starts from the viewport's work
// area and moves its top, bottom and right bounds inwards as each region is placed, so the machine
// page gets what is left. Each region is a begin_region and end_region pair, and the height
// end_region returns sets where the next one starts. The sizes the user can drag live in
// app.layout and carry over between frames; the splitters change them and draw_window clamps them.
// Floating windows and the close question come last.
constexpr ImGuiWindowFlags REGION = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                    ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNavFocus;

// The side of a region that gets the separator line. The page uses None because the regions around
// it already draw the lines it borders on.
enum class Edge { None, Top, Bottom, Left, Right };

// Opens a region window; `height` 0 sizes it to its contents.
void begin_region(const char* id, ImVec2 pos, float width, float height, Color fill, ImVec2 margin) {
    ImGui::SetNextWindowPos(pos);
    ImGuiWindowFlags flags = REGION;
    if (height > 0) ImGui::SetNextWindowSize(ImVec2(width, height));
    else {
        // Equal minimum and maximum widths pin the width, while the open height range lets the
        // auto-resize flag follow the contents.
        ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
        flags |= ImGuiWindowFlags_AlwaysAutoResize;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::vec4(fill));
    ImGui::Begin(id, nullptr, flags);
    // Begin has already read these styles, so they are popped at once; otherwise tooltips and
    // child windows made inside the region would inherit its margin and fill. The count of 3 has
    // to match the style variables pushed above.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

// Draws the region's separator line on one edge and ends it; the height it took.
float end_region(Edge line) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImVec2 a = w->Pos, b(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    // Passing false replaces the current clip rectangle instead of intersecting with it. The
    // contents are clipped short of the window's edge, which would cut off a line drawn there.
    ImGui::PushClipRect(a, b, false);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 c = theme::u32(theme::BORDER);
    switch (line) {
        case Edge::Bottom: dl->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), c); break;
        case Edge::Top: dl->AddLine(ImVec2(a.x, a.y + 0.5f), ImVec2(b.x, a.y + 0.5f), c); break;
        case Edge::Right: dl->AddLine(ImVec2(b.x - 0.5f, a.y), ImVec2(b.x - 0.5f, b.y), c); break;
        case Edge::Left: dl->AddLine(ImVec2(a.x + 0.5f, a.y), ImVec2(a.x + 0.5f, b.y), c); break;
        case Edge::None: break;
    }
    ImGui::PopClipRect();
    // ImGui sizes an auto-resized window in Begin from the contents of the frame before, so when
    // such a region grows, the ones below it move a frame later.
    float height = w->Size.y;
    ImGui::End();
    return height;
}

// A draggable strip along a region edge; moves `value` by the pointer's travel.
void splitter(const char* id, ImVec2 min, ImVec2 size, bool horizontal_drag, float sign, float& value) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImVec2 back = ImGui::GetCursorScreenPos();
    // The strip lies partly in the window's margin, outside the normal clip rectangle, and ImGui
    // does not let the pointer hover an item where it is clipped.
    ImGui::PushClipRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y), false);
    ImGui::SetCursorScreenPos(min);
    ImGui::InvisibleButton(id, size);
    // The active test keeps the resize cursor during a drag even when the pointer runs ahead of
    // the strip.
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
        ImGui::SetMouseCursor(horizontal_drag ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    if (ImGui::IsItemActive()) {
        ImVec2 d = ImGui::GetIO().MouseDelta;
        // The sign says which way the region grows. The jobs pane passes -1: dragging up 10 gives
        // a y travel of -10, which adds 10 to its height. Nothing is bounded here; the clamps in
        // draw_window do that on the next frame.
        value += sign * (horizontal_drag ? d.x : d.y);
    }
    ImGui::PopClipRect();
    // Puts the layout cursor back, so contents drawn after the strip start where they would have
    // without it.
    ImGui::SetCursorScreenPos(back);
}

}  // namespace

void draw_window(VandryApp& app, const VandryApp::Frame& frame) {
    ImguiUi ui;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float left = vp->WorkPos.x, width = vp->WorkSize.x;
    float top = vp->WorkPos.y, bottom = vp->WorkPos.y + vp->WorkSize.y;
    const vm_profile::VmProfile* selected = frame.selected ? &frame.profiles()[*frame.selected] : nullptr;

    // 1. Top bar.
    begin_region("##top_bar", ImVec2(left, top), width, 0, theme::BG_PANEL, ImVec2(14, 9));
    app.ui_top_bar(ui, frame.profiles());
    // With the work area starting at 0, a bar 40 high and a notice 50 high leave top at 90 for the
    // regions below.
    top += end_region(Edge::Bottom);

    // 2. Missing-tools notice.
    if (!frame.missing.empty()) {
        begin_region("##notice", ImVec2(left, top), width, 0, theme::BG_CARD, ImVec2(14, 10));
        app.ui_missing_tools(ui, frame.missing);
        top += end_region(Edge::Bottom);
    }

    // 2b. Why a --start started nothing.
    if (!app.start_failures.empty()) {
        begin_region("##start_failures", ImVec2(left, top), width, 0, theme::BG_CARD, ImVec2(14, 10));
        app.ui_start_failures(ui);
        top += end_region(Edge::Bottom);
    }

    // 3. Jobs pane.
    if (app.show_jobs_pane) {
        auto& h = app.layout.jobs_height;
        // Keeps 120 for the regions above: with 700 between top and bottom the pane may reach 580.
        // With only 150 the limit would be 30, so the inner max raises it to 90, since std::clamp
        // needs an upper bound no smaller than the lower one.
        h = std::clamp(h, 90.0f, std::max(90.0f, bottom - top - 120));
        begin_region("##jobs", ImVec2(left, bottom - h), width, h, theme::BG_PANEL, ImVec2(10, 10));
        splitter("##jobs_split", ImVec2(left, bottom - h), ImVec2(width, 5), false, -1, h);
        app.ui_jobs_pane(ui);
        end_region(Edge::Top);
        bottom -= h;
    }

    // 4. Machine list, with the airlock section along its bottom edge.
    auto& lw = app.layout.list_width;
    // The 420 kept free covers the rail's 215 and leaves 205 for the page. At a width of 1000 the
    // list may reach 580; at 500 the limit of 80 is raised to 120.
    lw = std::clamp(lw, 120.0f, std::max(120.0f, width - 420));
    begin_region("##machines", ImVec2(left, top), lw, bottom - top, theme::BG_PANEL, ImVec2(10, 10));
    app.ui_machine_list(ui, frame.profiles());
    float before = ImGui::GetCursorPosY();
    app.ui_shared_folder_section(ui);
    // Known only once the section is drawn, so code that reads it earlier in a frame sees the
    // height from the frame before.
    app.layout.airlock_height = ImGui::GetCursorPosY() - before + ImGui::GetStyle().ItemSpacing.y;
    splitter("##list_split", ImVec2(left + lw - 5, top), ImVec2(5, bottom - top), true, 1, lw);
    end_region(Edge::Right);

    // 5. Actions rail.
    float right = left + width;
    // A selected local machine takes precedence; the remote page and its rail appear only when
    // there is none.
    const bool remote_page = !selected && remote_selected(app);
    if (selected || remote_page) {
        begin_region("##rail", ImVec2(right - 215, top), 215, bottom - top, theme::BG_PANEL, ImVec2(10, 10));
        if (selected) app.ui_actions_rail(ui, *selected);
        else ui_remote_rail(app, ui);
        end_region(Edge::Left);
        right -= 215;
    }

    // 6. Machine page.
    begin_region("##page", ImVec2(left + lw, top), std::max(1.0f, right - left - lw), bottom - top, theme::BG_CENTRAL,
                 ImVec2(14, 14));
    if (remote_page) ui_remote_page(app, ui);
    else app.ui_machine_page(ui, selected);
    end_region(Edge::None);

    // 7. New-machine window.
    if (app.show_create_form) {
        // The pivot of 0.5 centres the window on this point. The position is set only as the
        // window appears, so the user can move it afterwards.
        ImGui::SetNextWindowPos(ImVec2(left + width * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.4f), ImGuiCond_Appearing,
                                ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowSizeConstraints(ImVec2(480, 0), ImVec2(640, FLT_MAX));
        bool open = true;
        if (ImGui::Begin("Create New VM", &open,
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoSavedSettings))
            app.ui_create_form(ui);
        // End is due whatever Begin returned, so it stays outside the branch.
        ImGui::End();
        if (!open) app.show_create_form = false;
    }

    // 7b. The Add Host window.
    if (add_host_open(app)) {
        ImGui::SetNextWindowPos(ImVec2(left + width * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.4f), ImGuiCond_Appearing,
                                ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowSizeConstraints(ImVec2(460, 0), ImVec2(640, FLT_MAX));
        bool open = true;
        if (ImGui::Begin("Add Host", &open,
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoSavedSettings))
            ui_add_host(app, ui);
        ImGui::End();
        if (!open) close_add_host(app);
    }

    // 8. The question of a close while jobs run, over everything else.
    if (app.close_asked) {
        constexpr const char* TITLE = "Close Vandry?";
        // ImGui remembers an open popup by itself, so it is opened once and not again on every
        // frame that close_asked stays set.
        if (!ImGui::IsPopupOpen(TITLE)) ImGui::OpenPopup(TITLE);
        ImGui::SetNextWindowPos(ImVec2(left + width * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.4f), ImGuiCond_Appearing,
                                ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowSizeConstraints(ImVec2(460, 0), ImVec2(460, FLT_MAX));
        if (ImGui::BeginPopupModal(TITLE, nullptr,
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings)) {
            app.ui_close_question(ui);
            // Drawing the question can clear close_asked. The popup has to be closed explicitly
            // then, as ImGui would otherwise keep it open.
            if (!app.close_asked) ImGui::CloseCurrentPopup();
            // Unlike End, EndPopup may be called only when the matching begin returned true.
            ImGui::EndPopup();
        }
    }
}

}  // namespace app
