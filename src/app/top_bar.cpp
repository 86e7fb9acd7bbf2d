// The top bar with its host badges, and the notice about missing tools.
#include <algorithm>

#include "app/app.hpp"
#include "app/file_chooser.hpp"
#include "app/notice.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "host_gpu/host_gpu.hpp"
#include "machines/disk_tool.hpp"
#include "machines/stats.hpp"

namespace app {
namespace {

// One item of the right part of the bar, which is laid out from the right edge leftwards. Its
// texts belong to the frame's badges and counts, which outlive the bar's drawing.
struct RightItem {
    enum class Kind { Text, Toggle, Spinner } kind;
    std::string_view text;
    Color colour;
    std::string_view tooltip;
    float gap_left = 0;  // space to the next item on its left
};

float width_of(Ui& ui, const RightItem& it) {
    switch (it.kind) {
        case RightItem::Kind::Toggle: return ui.button_width(it.text);
        case RightItem::Kind::Spinner: return 14;
        case RightItem::Kind::Text: return ui.text_width(it.text);
    }
    return 0;
}

// Pieces of a badge, in the order they are added from the right.
void add_pieces(std::vector<RightItem>& out, const std::vector<BadgePiece>& pieces, float gap_before) {
    for (std::size_t i = 0; i < pieces.size(); ++i)
        out.push_back({RightItem::Kind::Text, pieces[i].text, pieces[i].colour, pieces[i].tooltip,
                       i + 1 < pieces.size() ? 6.0f : gap_before});
}

void draw_right_part(Ui& ui, std::vector<RightItem>& items, bool& show_jobs) {
    float total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        total += width_of(ui, items[i]);
        if (i + 1 < items.size()) total += items[i].gap_left;
    }
    ui.align_right(total);
    for (std::size_t i = items.size(); i-- > 0;) {
        const auto& it = items[i];
        if (i + 1 < items.size()) ui.same_line(it.gap_left);
        switch (it.kind) {
            case RightItem::Kind::Toggle:
                if (ui.button(it.text, {.selected = show_jobs})) show_jobs = !show_jobs;
                break;
            case RightItem::Kind::Spinner: ui.spinner(14, it.colour); break;
            case RightItem::Kind::Text: ui.text(it.text, {.color = it.colour}); break;
        }
        if (!it.tooltip.empty()) ui.tooltip(it.tooltip);
    }
}

void draw_badge(Ui& ui, const std::vector<BadgePiece>& pieces) {
    // Drawn as the bar lays it out: the first piece is the rightmost.
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (i + 1 < pieces.size()) ui.same_line(6);
        ui.text(pieces[i].text, {.color = pieces[i].colour});
        if (!pieces[i].tooltip.empty()) ui.tooltip(pieces[i].tooltip);
    }
}

// A new figure arrives once a second and frames come twice as often: the badge's texts, hover text
// included, are made once per figure.
const std::vector<BadgePiece>& ram_badge_now() {
    static std::pair<std::uint64_t, std::uint64_t> shown{~0ull, ~0ull};
    static std::vector<BadgePiece> pieces;
    if (auto now = machines::host_ram(); now != shown) {
        shown = now;
        pieces = ram_badge_pieces(now);
    }
    return pieces;
}

}  // namespace

std::size_t active_count(const std::vector<vm_profile::VmProfile>& profiles) {
    return static_cast<std::size_t>(std::count_if(profiles.begin(), profiles.end(), [](const auto& p) {
        return machines::current_status(p.name).is_active();
    }));
}

void VandryApp::ui_top_bar(Ui& ui, const std::vector<vm_profile::VmProfile>& profiles) {
    ui.align_text_to_frame();
    ui.text("⬡", {.color = theme::ACCENT, .style = TextStyle::Heading});
    ui.same_line(2);
    ui.text("V", {.color = theme::ACCENT, .style = TextStyle::Title});
    ui.same_line(0);
    ui.text("andry", {.color = theme::TEXT, .style = TextStyle::Title});

    // A machine running without a readable profile still counts, as running and as a machine.
    const std::size_t active = active_count(profiles) + orphans.size();
    const std::string running = running_count_text(active, profiles.size() + orphans.size());
    const auto gpu = gpu_badge_pieces(host_gpu::current());
    const std::size_t running_jobs = jobs::running_count();
    const std::string jobs_text = running_jobs ? jobs_running_text(running_jobs) : std::string();
    std::vector<RightItem> items;
    items.reserve(8);
    items.push_back({RightItem::Kind::Toggle, "☰ Jobs", theme::TEXT, "Show/hide the jobs pane", 8});
    items.push_back({RightItem::Kind::Text, running, active ? theme::ACCENT : theme::MUTED, {}, 10});
    add_pieces(items, gpu, 10);
    add_pieces(items, ram_badge_now(), running_jobs ? 8.0f : 0.0f);
    if (running_jobs) {
        items.push_back({RightItem::Kind::Text, jobs_text, theme::AMBER, {}, 0});
        items.push_back({RightItem::Kind::Spinner, {}, theme::ACCENT, {}, 0});
    }
    draw_right_part(ui, items, show_jobs_pane);
}

void VandryApp::ui_host_gpu_badge(Ui& ui) { draw_badge(ui, gpu_badge_pieces(host_gpu::current())); }
void VandryApp::ui_host_ram_badge(Ui& ui) { draw_badge(ui, ram_badge_now()); }

void VandryApp::ui_missing_tools(Ui& ui, const std::vector<MissingTool>& missing) {
    if (missing.empty()) return;
    ui.text("Before your first machine", {.color = theme::AMBER, .style = TextStyle::Heading});
    ui.text(missing_tools_explanation(), {.color = theme::MUTED, .wrap = true});
    ui.gap(4);
    // Without an opener a button could not open its page: the rows are written out instead.
    const bool can_open = !opener_missing();
    for (std::size_t i = 0; i < missing.size(); ++i) {
        const auto& m = missing[i];
        std::string label = common::fill("Get {} — {}", m.label, m.role);
        if (!can_open) {
            ui.text(common::fill("•  {} — {}: install {} ({})", m.label, m.role, m.install, m.page), {.wrap = true});
            continue;
        }
        if (i) ui.flow(ui.button_width(label));
        if (ui.button(label)) {
            auto opened = open_in_desktop(m.page);
            open_page_error = opened ? std::nullopt
                                     : std::optional(common::fill("Could not open the page: {}. It is {}", opened.error(),
                                                                  m.page));
        }
        ui.tooltip(common::fill("Install {}: {}", m.install, m.page));
    }
    if (open_page_error) ui.text(*open_page_error, {.color = theme::RED, .wrap = true});
}

}  // namespace app
