// The machine list: one clickable row per profile, and the way to create a new one.
#include "app/app.hpp"
#include "app/hosts_state.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "machines/power.hpp"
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
    rows_in_view.clear();
    list_drawn = true;
    if (profiles.empty() && orphans.empty() && profile_list.broken().empty())
        ui.text("(no VMs)", {.color = theme::MUTED});
    for (const auto& p : profiles) {
        // Rows out of view keep their place but cost nothing: a long list stays cheap per frame.
        if (ui.skip_hidden(layout.row_height)) {
            ui.gap(4);
            continue;
        }
        rows_in_view.push_back(p.name);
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
    ui_orphan_rows(ui);
    ui.gap(10);
    if (ui.button("➕  New VM")) open_create_form();
    // Which folder these are: an older one found with profiles in it takes the place of the
    // user's own, and only its machines are listed.
    const auto& folder = profile_list.folder();
    if (!folder.dir.empty()) {
        ui.gap(6);
        ui.text(common::fill("Machines in {}", common::path_text(folder.dir)),
                {.color = folder.legacy_reason ? theme::AMBER : theme::MUTED, .wrap = true});
        if (folder.legacy_reason) ui.text(*folder.legacy_reason, {.color = theme::MUTED, .wrap = true});
    }
    ui.unindent();
    ui_remote_hosts(*this, ui);
    ui.end_scroll();
}

void VandryApp::ui_orphan_rows(Ui& ui) {
    // A machine whose profile went away while it ran: it cannot be started again, but it can be
    // shut down, and it is not hidden while it holds its disk and ports.
    for (const auto& name : orphans) {
        const auto status = machines::current_status(name);
        ui.text(status_glyph(status), {.color = status_colour(status)});
        ui.same_line();
        ui.text(name);
        ui.text(common::fill("{} — its profile is gone or does not parse", status_text(status)),
                {.color = theme::AMBER, .wrap = true});
        const bool running = status.kind == machines::VmStatus::Kind::Running;
        if (ui.button(common::fill("⏹  Shut Down##orphan-{}", name), {.enabled = running, .small = true}))
            machines::stop(name);
        ui.gap(4);
    }
    // Files that are not profiles, by file name, so a hand edit gone wrong is seen and can be mended.
    for (const auto& broken : profile_list.broken()) {
        ui.text("⚠", {.color = theme::RED});
        ui.same_line();
        ui.text(common::path_text(broken.file));
        ui.text(common::fill("Not startable: {}", broken.reason), {.color = theme::RED, .wrap = true});
        ui.gap(4);
    }
}

}  // namespace app
