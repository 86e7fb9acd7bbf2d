// The delete confirmation: exactly what goes and what stays, the disk only when ticked (and only
// into the trash), refused while the machine or one of its jobs runs.
#include "app/app.hpp"
#include "app/lifecycle_present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "machines/delete_machine.hpp"
#include "machines/lifecycle.hpp"
#include "machines/restore.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace app {

// Redrawn from lifecycle.delete_disk on each frame, so the lists of what goes and what stays
// follow the tick at once.
void VandryApp::ui_delete_dialog(Ui& ui, const vm_profile::VmProfile& p) {
    ui.section_header("Delete Machine");
    const auto all = vm_profile::list();
    const auto refusal = machines::disk_delete_refusal(p, all);
    // Must come before the checkbox, the summary and the start of the job, which all read this
    // flag: a tick made earlier is dropped as soon as a refusal appears.
    if (refusal) lifecycle.delete_disk = false;
    std::vector<std::string> others;
    for (const auto& o : all) others.push_back(o.name);
    const auto backups = machines::backup_files(vm_profile::vm_dir() / "backups", p.name, others).size();
    auto cached = disk_info_cache.find(p.name);
    // Uses only what the look-ups have already cached; with no entry yet, host_size_text gets a
    // null pointer and supplies the wording.
    const auto size = host_size_text(cached == disk_info_cache.end() ? nullptr : &cached->second);

    ui.text(common::fill("Delete {}?", p.name));
    ui.checkbox(common::fill("Also delete the disk image ({} on host)", size), lifecycle.delete_disk, !refusal);
    if (refusal)
        ui.text(common::fill("The disk image cannot be deleted here: {}.", *refusal), {.color = theme::AMBER, .wrap = true});
    const auto summary = machines::delete_summary(p, lifecycle.delete_disk, size, backups);
    ui.text("This deletes:");
    for (const auto& line : summary.removed) ui.text(common::fill("•  {}", line), {.wrap = true});
    if (!summary.kept.empty()) {
        ui.text("This keeps:");
        for (const auto& line : summary.kept) ui.text(common::fill("•  {}", line), {.color = theme::MUTED, .wrap = true});
    }
    // Worked out anew on each draw, so a job that starts while the dialog is open disables the
    // button and brings up the red line below.
    const auto busy = machines::machine_busy_reason(p.name, jobs::snapshot());
    ui.gap(4);
    if (ui.button("Delete Machine", {.enabled = !busy})) {
        // The job runs on after the dialog closes, so what start_delete_job returns is kept in
        // lifecycle.watched beside the machine's name.
        lifecycle.watched.push_back({machines::start_delete_job(p, lifecycle.delete_disk), p.name});
        lifecycle.dialog = LifecycleDialog::None;
    }
    ui.same_line();
    // Everything from "##" on is identity only: the button reads "Cancel" and stays distinct from
    // other Cancel buttons.
    if (ui.button("Cancel##delete")) lifecycle.dialog = LifecycleDialog::None;
    if (busy) ui.text(common::fill("{} — it cannot be deleted now.", *busy), {.color = theme::RED, .wrap = true});
}

}  // namespace app
