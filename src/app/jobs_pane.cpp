// The jobs pane: every job of the registry with its state, time and outcome, newest first so the
// job just started is in view without scrolling; a running job that reports its advance shows a
// bar, and one that can be stopped a "Cancel" button.
#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"

namespace app {
namespace {

// Targets are machine names and file names; past this many characters the result column would be
// pushed out of the pane.
constexpr std::size_t TARGET_CHARS = 28;

// The Cancel button comes straight after the bar, before the text whose length changes as the
// estimate comes and goes, so it stays where the user aims.
void ui_job_advance(Ui& ui, const jobs::Job& j, std::chrono::steady_clock::time_point now) {
    const auto& control = *j.control;
    const auto progress = control.progress();
    if (progress) {
        ui.progress_bar(progress_view(*progress, control.progress_since(), now).fraction, 90, theme::ACCENT);
        ui.same_line();
    }
    if (control.cancellable()) {
        const bool asked = control.cancel_requested();
        const std::string label = common::fill("{}##cancel_job_{}", asked ? "Cancelling…" : "Cancel", j.id);
        if (ui.button(label, {.enabled = !asked, .small = true})) jobs::request_cancel(j.id);
        ui.same_line();
    }
    ui.text(progress ? progress_view(*progress, control.progress_since(), now).text : "…", {.color = theme::MUTED});
}

}  // namespace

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
    if (ui.begin_table("jobs", 5, 14, 4, true, true)) {
        for (const char* h : {"", "DESCRIPTION", "TARGET", "TIME", "RESULT"}) {
            ui.next_cell();
            ui.text(h, {.color = theme::MUTED});
        }
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            const auto& j = *it;
            ui.next_cell();
            ui.text(job_glyph(j.state), {.color = job_colour(j.state)});
            ui.next_cell();
            ui.text(j.description);
            ui.next_cell();
            const std::string target = shortened(j.target, TARGET_CHARS);
            ui.text(target, {.color = theme::MUTED});
            if (target != j.target) ui.tooltip(j.target);
            ui.next_cell();
            ui.text(format_job_time(job_duration(j, now)), {.color = theme::MUTED});
            ui.next_cell();
            if (j.state == jobs::JobState::Running && j.control) {
                ui_job_advance(ui, j, now);
                continue;
            }
            // Outcomes can be long (QEMU's own words); they wrap within the pane rather than run off it.
            ui.text(j.result.empty() ? "…" : j.result,
                    {.color = j.state == jobs::JobState::Failed   ? theme::RED
                              : j.state == jobs::JobState::Warned ? theme::AMBER
                                                                  : theme::MUTED,
                     .wrap = true});
        }
        ui.end_table();
    }
    ui.end_scroll();
    ui.end_frame();
}

}  // namespace app
