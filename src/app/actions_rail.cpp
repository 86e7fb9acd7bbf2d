// The actions rail: power, console, checkpoints and maintenance for the selected machine.
#include "app/app.hpp"
#include "app/file_chooser.hpp"
#include "app/hosts_state.hpp"
#include "app/lifecycle_present.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "theme/palette.hpp"
#include "machines/backup.hpp"
#include "machines/console.hpp"
#include "machines/power.hpp"
#include "tools/tools.hpp"

namespace app {

// Runs anew every frame, and a button returns true only in the frame it is clicked. Status and
// jobs are read once at the top so that the sections below work from the same picture.
void VandryApp::ui_actions_rail(Ui& ui, const vm_profile::VmProfile& p) {
    const auto status = machines::current_status(p.name);
    const float width = ui.available_width();
    const auto all_jobs = jobs::snapshot();
    const auto& vm = machines::shared_for(p.name);
    // Read from the inside out: rail_model() makes the base from the status, and each wrapper
    // takes the model before it and returns its own. The backup test names no machine, so a backup
    // of any machine counts; the lifecycle test is for this one only.
    const RailModel m = with_lifecycle_job(
        with_unfinished_shutdown(
            with_viewer_state(with_disk_in_use(rail_model(status, any_running(all_jobs, jobs::JobKind::Backup)),
                                               active_sharer(sharers_of(p.name)).has_value()),
                              status, vm.viewer_opened),
            status, vm.unfinished_shutdown),
        lifecycle_job_running(all_jobs, p.name));
    using Kind = machines::VmStatus::Kind;

    ui.section_header("Power");
    // The order of the tests matters: a running machine without a monitor only raises the question
    // below, a running one with a monitor is stopped, and any other state leads to a start.
    if (ui.button(m.power.label, {.enabled = m.power.enabled, .min_width = width})) {
        // One look at the file system, on the click only: without a monitor the guest cannot be
        // asked, so ending QEMU needs the user's word.
        if (status.kind == Kind::Running && machines::monitor_missing(p.name)) confirm_end_qemu = p.name;
        else if (status.kind == Kind::Running) machines::stop(p.name);
        else machines::start(p);
    }
    if (status.kind == Kind::Running && vm.unfinished_shutdown)
        ui.text("Vandry was closed while this VM was shutting down; it is still running.",
                {.color = theme::AMBER, .wrap = true});
    // If the machine leaves Running while the question is on screen, the question is withdrawn, so
    // it cannot turn up again at the next start.
    if (confirm_end_qemu == p.name && status.kind != Kind::Running) confirm_end_qemu.reset();
    // The question is kept by name, so it is drawn only on the page of the machine it was asked
    // for.
    if (confirm_end_qemu == p.name) {
        ui.begin_frame("end_qemu_confirm", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
        ui.text("⚠  The monitor cannot be reached", {.color = theme::AMBER});
        ui.text(common::fill("The guest will not be asked to shut down. QEMU will be told to end, which closes its "
                             "disk images, and killed if it is still running after {} seconds. Whatever the guest "
                             "has not written to its disk is lost.",
                             machines::END_GRACE.count()),
                {.color = theme::TEXT, .wrap = true});
        ui.gap(4);
        if (ui.button("⏹  End QEMU")) {
            // Clearing the question inside its own frame is fine: this block still runs on to
            // end_frame(), and the panel is gone from the next frame on.
            confirm_end_qemu.reset();
            machines::stop(p.name);
        }
        ui.same_line();
        if (ui.button("Cancel##end_qemu")) confirm_end_qemu.reset();
        ui.end_frame();
    }
    if (status.kind == Kind::ShuttingDown)
        if (auto job = machines::job_in_the_way(all_jobs, p.name))
            ui.text(common::fill("Waiting for \"{}\" to finish before shutting down", *job),
                    {.color = theme::AMBER, .wrap = true});
    ui_force_off(ui, p.name, status);
    ui_paused_guest(ui, p.name, status);
    ui_guest_stopped(ui, p, status);

    ui.gap(8);
    ui.section_header("Console");
    // One button serves both a first opening and a reopening, and the work runs as a job under the
    // machine's name.
    if (ui.button(m.console.label, {.enabled = m.console.enabled, .min_width = width}))
        jobs::run(jobs::JobKind::Machine, p.name, "Open SPICE viewer", machines::open_or_reopen_viewer(p));
    if (m.console.enabled)
        ui.tooltip("Kills a hung viewer window, issues a fresh SPICE password, wakes the guest's display and "
                   "reconnects — without touching the running VM");

    ui.gap(8);
    ui.section_header("Checkpoints");
    if (ui.button("📷  Manage Checkpoints", {.min_width = width})) tab = Tab::Checkpoints;

    ui.gap(8);
    ui.section_header("Maintenance");
    if (ui.button(m.backup.label, {.enabled = m.backup.enabled, .min_width = width}))
        machines::start_backup_job(p);  // refused when this machine's backup is already on its way
    if (m.backup.enabled) ui.tooltip(backup_tooltip(status));
    if (tool_button(ui, tools::desktop_words().show_disk, opener_missing(), {.min_width = width})) {
        // A disk path without a folder, such as "disk.qcow2", has an empty parent, and then the
        // click opens nothing.
        auto folder = p.qcow2_path.parent_path();
        if (!folder.empty()) (void)open_in_desktop(common::path_text(folder));
    }
    ui_lifecycle_buttons(ui, p, status, width);
    ui_copy_to_host(*this, ui, p, status, width);
}

}  // namespace app
