// The actions rail: power, console, checkpoints and maintenance for the selected machine.
#include "app/app.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "platform/desktop.hpp"
#include "vandry/backup.hpp"
#include "vandry/console.hpp"
#include "vandry/power.hpp"

namespace app {

void VandryApp::ui_actions_rail(Ui& ui, const vm_profile::VmProfile& p) {
    const auto status = vandry::current_status(p.name);
    const float width = ui.available_width();
    const RailModel m = with_disk_in_use(rail_model(status, any_running(jobs::snapshot(), jobs::JobKind::Backup)),
                                         active_sharer(sharers_of(p.name)).has_value());
    using Kind = vandry::VmStatus::Kind;

    ui.section_header("Power");
    if (ui.button(m.power.label, {.enabled = m.power.enabled, .min_width = width})) {
        if (status.kind == Kind::Running) vandry::stop(p.name);
        else vandry::start(p);
    }

    ui.gap(8);
    ui.section_header("Console");
    if (ui.button(m.console.label, {.enabled = m.console.enabled, .min_width = width}))
        jobs::run(jobs::JobKind::Machine, p.name, "Open SPICE viewer", vandry::open_or_reopen_viewer(p));
    if (m.console.enabled)
        ui.tooltip("Kills a hung viewer window, issues a fresh SPICE password, wakes the guest's display and "
                   "reconnects — without touching the running VM");

    ui.gap(8);
    ui.section_header("Checkpoints");
    if (ui.button("📷  Manage Checkpoints", {.min_width = width})) tab = Tab::Checkpoints;

    ui.gap(8);
    ui.section_header("Maintenance");
    if (ui.button(m.backup.label, {.enabled = m.backup.enabled, .min_width = width}))
        vandry::start_backup_job(p);  // refused when this machine's backup is already on its way
    if (m.backup.enabled) ui.tooltip("Copies the full qcow2. Requires the VM to be stopped.");
    if (ui.button("📁  Show Disk in Explorer", {.min_width = width})) {
        auto folder = p.qcow2_path.parent_path();
        if (!folder.empty()) platform::open_with_desktop(folder.string());
    }
}

}  // namespace app
