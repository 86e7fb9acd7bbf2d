// The power section's ways out when the guest cannot or does not answer: forcing a shut-down off,
// and resuming or stopping a paused guest.
#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "theme/palette.hpp"
#include "machines/power.hpp"

namespace app {

void VandryApp::ui_force_off(Ui& ui, const std::string& name, const machines::VmStatus& status) {
    using Kind = machines::VmStatus::Kind;
    if (status.kind != Kind::ShuttingDown) {
        if (confirm_force_off == name) confirm_force_off.reset();
        return;
    }
    if (confirm_force_off != name) {
        if (ui.button(FORCE_OFF_LABEL, {.min_width = ui.available_width()})) confirm_force_off = name;
        ui.tooltip("Stops waiting for the guest to shut down and ends QEMU now");
        return;
    }
    ui.begin_frame("force_off_confirm", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
    ui.text("⚠  Force off without the guest shutting down?", {.color = theme::AMBER, .wrap = true});
    ui.text(force_off_warning(), {.color = theme::TEXT, .wrap = true});
    ui.gap(4);
    if (ui.button(common::fill("{}##confirm", FORCE_OFF_LABEL))) {
        confirm_force_off.reset();
        machines::force_off(name);
    }
    ui.same_line();
    if (ui.button("Cancel##force_off")) confirm_force_off.reset();
    ui.end_frame();
}

void VandryApp::ui_paused_guest(Ui& ui, const std::string& name, const machines::VmStatus& status) {
    if (status.kind != machines::VmStatus::Kind::Running) return;
    auto guest = machines::shared_for(name).guest_status.get();
    if (!machines::guest_paused(guest)) return;
    ui.begin_frame("paused_guest", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
    ui.text("⚠  The guest is paused", {.color = theme::AMBER});
    ui.text(paused_guest_text(*guest), {.color = theme::TEXT, .wrap = true});
    ui.gap(4);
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
