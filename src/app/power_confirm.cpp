// The power section's ways out when the guest cannot or does not answer: forcing a shut-down off,
// and resuming or stopping a paused guest.
#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "theme/palette.hpp"
#include "machines/power.hpp"

namespace app {

// Draws one of three things during a shut-down: the confirmation, the question about a guest that
// does not answer, or the plain button. Each returns before the next. What was answered is
// remembered between frames in confirm_force_off, which holds one machine's name at a time, and in
// kept_waiting, which can hold several.
void VandryApp::ui_force_off(Ui& ui, const std::string& name, const machines::VmStatus& status) {
    using Kind = machines::VmStatus::Kind;
    if (status.kind != Kind::ShuttingDown) {
        // Once the shut-down is over, the answer to wait is forgotten, so the next one can ask
        // again.
        kept_waiting.erase(name);
        // ui_guest_stopped uses the same confirm_force_off; without the is_guest_stopped test its
        // confirmation would be wiped here before anyone could answer it.
        if (confirm_force_off == name && !status.is_guest_stopped()) confirm_force_off.reset();
        return;
    }
    if (confirm_force_off == name) {
        ui.begin_frame("force_off_confirm", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
        ui.text("⚠  Force off without the guest shutting down?", {.color = theme::AMBER, .wrap = true});
        ui.text(force_off_warning(), {.color = theme::TEXT, .wrap = true});
        ui.gap(4);
        // The part after ## tells apart the buttons that share this label.
        if (ui.button(common::fill("{}##confirm", FORCE_OFF_LABEL))) {
            confirm_force_off.reset();
            machines::force_off(name);
        }
        ui.same_line();
        if (ui.button("Cancel##force_off")) confirm_force_off.reset();
        ui.end_frame();
        return;
    }
    // Asked is the ordinary wait and raises no question; every other value does, until the user
    // chooses to go on waiting.
    const auto wait = machines::shared_for(name).shutdown_wait.load();
    // The question stays until it is answered; left alone, the shut-down simply goes on waiting.
    if (wait != machines::ShutdownWait::Asked && !kept_waiting.contains(name)) {
        // These two get the warning sign and a text of their own; whatever else is not Asked
        // counts as overdue.
        const bool deaf = wait == machines::ShutdownWait::Deaf;
        const bool unreachable = wait == machines::ShutdownWait::Unreachable;
        ui.begin_frame("shutdown_question", {theme::BG_CARD, theme::AMBER, 8, 10, 10, true});
        ui.text(common::fill("{}  {}", deaf || unreachable ? "⚠" : "⏳", status.message),
                {.color = theme::AMBER, .wrap = true});
        ui.text(unreachable ? UNREACHABLE_MONITOR_TEXT : deaf ? DEAF_GUEST_TEXT : OVERDUE_TEXT,
                {.color = theme::TEXT, .wrap = true});
        ui.gap(4);
        // One above the other: the rail is too narrow for both on a line.
        const float width = ui.available_width();
        // Waiting on changes nothing in the shut-down itself: the next frame finds the name in
        // kept_waiting and shows the plain button. Forcing off from here only opens the
        // confirmation.
        if (ui.button(KEEP_WAITING_LABEL, {.min_width = width})) kept_waiting.insert(name);
        if (ui.button(common::fill("{}##overdue", FORCE_OFF_LABEL), {.min_width = width})) confirm_force_off = name;
        ui.end_frame();
        return;
    }
    if (ui.button(FORCE_OFF_LABEL, {.min_width = ui.available_width()})) confirm_force_off = name;
    ui.tooltip("Stops waiting for the guest to shut down and ends QEMU now");
}

void VandryApp::ui_guest_stopped(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status) {
    if (!status.is_guest_stopped()) return;
    // Fetched once, so the log lines and the cause below belong to the same stop. It may be empty,
    // hence the tests before each use.
    auto stop = machines::shared_for(p.name).guest_stop.get();
    ui.begin_frame("guest_stopped", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
    ui.text(common::fill("✖  {}", status.message), {.color = theme::RED, .wrap = true});
    if (stop && !stop->log_lines.empty()) {
        ui.text("QEMU's log ends:", {.color = theme::MUTED});
        for (const auto& line : stop->log_lines) ui.text(line, {.color = theme::MUTED, .wrap = true});
    }
    ui.gap(4);
    if (confirm_force_off == p.name) {
        ui.text(force_off_warning(), {.color = theme::TEXT, .wrap = true});
        if (ui.button(common::fill("{}##stopped_confirm", FORCE_OFF_LABEL))) {
            confirm_force_off.reset();
            // A stopped guest cannot answer the power button, so there is nothing to wait for.
            machines::stop(p.name);
            // ui_force_off calls this only when a shut-down is already under way; here one has to
            // be requested first, by the stop above.
            machines::force_off(p.name);
        }
        ui.same_line();
        if (ui.button("Cancel##stopped_force_off")) confirm_force_off.reset();
    } else {
        const float width = ui.available_width();
        if (ui.button(common::fill("{}##stopped", FORCE_OFF_LABEL), {.min_width = width})) confirm_force_off = p.name;
        // Offered only when the accelerator is the cause, since changing it would not help with
        // another failure.
        if (stop && stop->accelerator_cause) {
            // On two lines where the rail is too narrow for it.
            const bool fits = ui.button_width(RESTART_SOFTWARE_LABEL) <= width;
            if (ui.button(fits ? RESTART_SOFTWARE_LABEL : "Restart with\nsoftware emulation", {.min_width = width})) {
                // The profile is const here, so a copy takes the new setting, is saved, and is
                // then handed over to the restart. With config_error set there is no restart, so
                // the machine does not start on a setting that may not have been stored.
                auto copy = p;
                copy.acceleration = vm_profile::Acceleration::Software;
                save_setting(copy);
                if (!config_error) machines::restart(std::move(copy));
            }
            ui.tooltip("Sets this machine to Software emulation (its Hardware card can change it back) and starts it "
                       "again. Slower, but it runs what the hypervisor here cannot.");
        }
    }
    ui.end_frame();
}

void VandryApp::ui_paused_guest(Ui& ui, const std::string& name, const machines::VmStatus& status) {
    if (status.kind != machines::VmStatus::Kind::Running) return;
    // The dereference further down relies on guest_paused answering false when there is no status.
    auto guest = machines::shared_for(name).guest_status.get();
    if (!machines::guest_paused(guest)) return;
    ui.begin_frame("paused_guest", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
    ui.text("⚠  The guest is paused", {.color = theme::AMBER});
    ui.text(paused_guest_text(*guest), {.color = theme::TEXT, .wrap = true});
    ui.gap(4);
    // Neither button asks again: the text above already says what stopping loses.
    if (ui.button(RESUME_LABEL)) machines::resume(name);
    ui.same_line();
    // A paused guest cannot answer the power button, so there is nothing to wait for.
    if (ui.button(STOP_PAUSED_LABEL)) {
        machines::stop(name);
        machines::force_off(name);
    }
    ui.end_frame();
}

}  // namespace app
