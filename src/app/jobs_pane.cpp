// The jobs pane: every job of the registry with its state, time and outcome.
#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"

namespace app {

void VandryApp::ui_jobs_pane(Ui& ui, std::chrono::steady_clock::time_point now) {
    const auto all = jobs::snapshot();
    ui.text("BACKGROUND JOBS", {.color = theme::MUTED});
    bool running = false;
    for (const auto& j : all) running = running || j.state == jobs::JobState::Running;
    if (running) {
        ui.same_line();
        ui.spinner(12, theme::ACCENT);
    }
    ui.align_right(ui.button_width("✕", true));
    if (ui.button("✕##hide_jobs", {.small = true})) show_jobs_pane = false;
    ui.tooltip("Hide jobs pane");
    ui.gap(4);
    if (all.empty()) {
        ui.text("Nothing has run yet.", {.color = theme::MUTED});
        return;
    }
    ui.begin_frame("jobs_box", {theme::BG_DEEP, theme::BORDER, 8, 8, 8, true});
    ui.begin_scroll("jobs_scroll", -10);
    if (ui.begin_table("jobs", 5, 14, 4, true)) {
        for (const char* h : {"", "DESCRIPTION", "TARGET", "TIME", "RESULT"}) {
            ui.next_cell();
            ui.text(h, {.color = theme::MUTED});
        }
        for (const auto& j : all) {
            ui.next_cell();
            ui.text(job_glyph(j.state), {.color = job_colour(j.state)});
            ui.next_cell();
            ui.text(j.description);
            ui.next_cell();
            ui.text(j.target, {.color = theme::MUTED});
            ui.next_cell();
            ui.text(format_job_time(job_duration(j, now)), {.color = theme::MUTED});
            ui.next_cell();
            ui.text(j.result.empty() ? "…" : j.result,
                    {.color = j.state == jobs::JobState::Failed ? theme::RED : theme::MUTED});
        }
        ui.end_table();
    }
    ui.end_scroll();
    ui.end_frame();
}

}  // namespace app
