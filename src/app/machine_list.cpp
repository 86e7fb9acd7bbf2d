// The machine list: one clickable row per profile, and the way to create a new one.
#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "machines/stats.hpp"

namespace app {
namespace {

std::vector<float> cpu_series(const std::vector<machines::StatSample>& h) {
    std::vector<float> v;
    v.reserve(h.size());
    for (const auto& s : h) v.push_back(s.cpu_percent);
    return v;
}

}  // namespace

void VandryApp::ui_machine_list(Ui& ui, const std::vector<vm_profile::VmProfile>& profiles) {
    ui.section_header("Infrastructure");
    ui.text("▾  🖧  This Host");
    ui.gap(4);
    ui.begin_scroll("machines", -layout.airlock_height);
    ui.indent("host_children");
    if (profiles.empty()) ui.text("(no VMs)", {.color = theme::MUTED});
    for (const auto& p : profiles) {
        // Rows out of view keep their place but cost nothing: a long list stays cheap per frame.
        if (ui.skip_hidden(layout.row_height)) {
            ui.gap(4);
            continue;
        }
        const auto status = machines::current_status(p.name);
        const Color colour = status_colour(status);
        const bool is_selected = selected && *selected == p.name;
        ui.begin_block(p.name, is_selected);
        ui.text(status_glyph(status), {.color = colour});
        ui.same_line();
        ui.text(p.name);
        auto cpu = cpu_series(machines::history(p.name));
        ui.align_right(56);
        ui.sparkline(cpu, cpu_scale_top(cpu), colour);
        ui.text(status_text(status),
                {.color = status.kind == machines::VmStatus::Kind::Failed ? theme::RED : theme::MUTED});
        if (const auto& sharers = sharers_of(p.name); !sharers.empty()) {
            ui.same_line();
            ui.text(shared_disk_text(sharers), {.color = theme::AMBER});
        }
        auto cached = disk_info_cache.find(p.name);
        Line disk = disk_line(cached == disk_info_cache.end() ? nullptr : &cached->second);
        ui.text(disk.text, {.color = disk.colour});
        if (!disk.tooltip.empty()) ui.tooltip(disk.tooltip);
        const bool clicked = ui.end_block();
        layout.row_height = ui.last_item_height();
        if (clicked) {
            selected = p.name;
            selected_checkpoint.reset();
        }
        ui.gap(4);
    }
    ui.gap(10);
    if (ui.button("➕  New VM")) show_create_form = true;
    ui.unindent();
    ui.end_scroll();
}

}  // namespace app
