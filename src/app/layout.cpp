#include <imgui.h>

#include "app/app.hpp"

namespace app {

// The plain machine list; the full layout replaces it.
void draw_window(VandryApp& app, const VandryApp::Frame& frame) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::TextUnformatted("Vandry");
    ImGui::Separator();
    if (frame.profiles.empty()) ImGui::TextDisabled("(no VMs)");
    for (const auto& p : frame.profiles) {
        bool is_selected = app.selected && *app.selected == p.name;
        if (ImGui::Selectable(p.name.c_str(), is_selected)) app.selected = p.name;
    }
    ImGui::End();
}

}  // namespace app
