// The centre of the window: the selected machine's header, the tab strip and the chosen page.
#include <algorithm>

#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "machines/stats.hpp"

namespace app {

// Without a profile this draws two centred lines and returns; with one it draws header, dialog,
// tab strip and page, in that order.
void VandryApp::ui_machine_page(Ui& ui, const vm_profile::VmProfile* p) {
    if (!p) {
        ui.gap(60);
        std::string first = "No VM profiles yet.", second = "Use \"New VM\" to create one.";
        // The empty state is for an empty folder only: files that do not parse, or a machine left
        // running without its profile, are listed on the left.
        const bool orphan = selected && std::find(orphans.begin(), orphans.end(), *selected) != orphans.end();
        // Tested first: a selected orphan also makes `orphans` non-empty, so the general message
        // below would otherwise hide the advice to shut it down.
        if (orphan) {
            first = common::fill("{} has no readable profile", *selected);
            second = "It is still running: shut it down from the machine list.";
        } else if (profile_list.any_file() || !orphans.empty()) {
            first = "No machine selected.";
            second = "Choose one in the machine list.";
        }
        // Measured in the style it is drawn in; a width taken in the normal style would put the
        // larger text off centre.
        ui.center_next(ui.text_width(first, TextStyle::Large));
        ui.text(first, {.color = theme::MUTED, .style = TextStyle::Large});
        ui.gap(6);
        ui.center_next(ui.text_width(second));
        ui.text(second, {.color = theme::MUTED});
        return;
    }
    // Read once and passed down, so the header and the Overview tab show the same state within a
    // frame.
    const auto status = machines::current_status(p->name);
    const auto st = machines::stats(p->name);
    ui_page_header(ui, *p, status, st);
    ui.gap(10);
    ui_lifecycle_dialog(ui, *p);
    ui_tab_strip(ui);
    ui.gap(10);
    // Only the page scrolls; the header, dialog and tabs are drawn before this and stay in place.
    ui.begin_scroll("page");
    // ui_tab_strip may just have changed `tab`, so a click shows its page in the same frame.
    switch (tab) {
        case Tab::Overview: ui_tab_overview(ui, *p, status, st); break;
        case Tab::Performance: ui_tab_performance(ui, *p); break;
        case Tab::Checkpoints: ui_tab_snapshots(ui, *p, status); break;
    }
    ui.end_scroll();
}

void VandryApp::ui_page_header(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status,
                               const machines::VmStats& stats) {
    ui.text("🖥", {.color = theme::ACCENT, .style = TextStyle::Heading});
    ui.same_line();
    ui.text(p.name, {.style = TextStyle::HeadingBold});
    const std::string state = common::fill("{}  {}", status_glyph(status), status_text(status));
    ui.flow(ui.text_width(state), 6);
    ui.text(state, {.color = status_colour(status)});
    // The guest's own state is added only when it is known and differs from "running"; "paused"
    // gives "(guest: paused)".
    if (stats.guest_status && *stats.guest_status != "running") {
        std::string guest = common::fill("(guest: {})", *stats.guest_status);
        ui.flow(ui.text_width(guest));
        ui.text(guest, {.color = theme::AMBER});
    }
}

void VandryApp::ui_tab_strip(Ui& ui) {
    static constexpr std::pair<Tab, const char*> tabs[] = {
        {Tab::Overview, "Overview"}, {Tab::Performance, "Performance"}, {Tab::Checkpoints, "Checkpoints"}};
    bool first = true;
    for (auto [t, label] : tabs) {
        if (!first) ui.same_line();
        first = false;
        // `selected` is evaluated before the click is known, so the highlight moves to the clicked
        // button on the next frame.
        if (ui.button(label, {.selected = tab == t})) tab = t;
    }
}

}  // namespace app
