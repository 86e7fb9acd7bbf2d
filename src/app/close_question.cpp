// Closing the window while jobs run: the user is told which ones would be left unfinished and
// chooses whether to close. Machines keep running either way; only the jobs are left.
#include <vector>

#include "app/app.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"

namespace app {
namespace {

std::vector<jobs::Job> running_jobs() {
    std::vector<jobs::Job> out;
    for (auto& j : jobs::snapshot())
        if (j.state == jobs::JobState::Running) out.push_back(std::move(j));
    return out;
}

}  // namespace

bool VandryApp::may_close() {
    if (close_confirmed || running_jobs().empty()) return true;
    close_asked = true;
    return false;
}

void VandryApp::ui_close_question(Ui& ui) {
    const auto left = running_jobs();
    // Nothing would be left unfinished any more: the window closes, as it was asked to.
    if (left.empty()) {
        close_asked = false;
        close_confirmed = true;
        return;
    }
    ui.text(left.size() == 1 ? "A job is still running" : common::fill("{} jobs are still running", left.size()),
            {.color = theme::AMBER, .style = TextStyle::Heading});
    ui.gap(4);
    ui.text(left.size() == 1 ? "Closing Vandry now leaves it unfinished:" : "Closing Vandry now leaves them unfinished:",
            {.color = theme::TEXT});
    for (const auto& j : left) ui.text(common::fill("•  {} — {}", j.description, j.target), {.color = theme::TEXT});
    ui.gap(4);
    ui.text("Running machines keep running either way. A shut-down left unfinished is offered again the next time "
            "Vandry starts.",
            {.color = theme::MUTED, .wrap = true});
    ui.gap(8);
    if (ui.button("Leave Them and Close")) {
        close_asked = false;
        close_confirmed = true;
    }
    ui.same_line();
    if (ui.button("Cancel##close") || ui.key_pressed(Key::Escape)) close_asked = false;
}

}  // namespace app
