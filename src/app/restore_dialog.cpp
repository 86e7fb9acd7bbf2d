// The restore dialog: the machine's backups, newest first, and the confirmation for the one chosen.
#include <algorithm>

#include "app/app.hpp"
#include "app/lifecycle_present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "machines/backup_trash.hpp"
#include "machines/lifecycle.hpp"
#include "machines/restore.hpp"
#include "vm_profile/locations.hpp"

namespace app {

// Draws the dialog from state that lifecycle keeps between frames: the list read, the path chosen,
// the trash question and the trash job. The choice is held as a path and looked up afresh in each
// frame, so it does not depend on the list staying in place.
void VandryApp::ui_restore_dialog(Ui& ui, const vm_profile::VmProfile& p) {
    ui.section_header(lifecycle.backups_listed ? "Backups" : "Restore from Backup");
    // No list yet means the reading has not delivered one; an empty list means there are no
    // backups.
    if (!lifecycle.backups) {
        ui.text("Reading the backups…", {.color = theme::MUTED});
    } else if (lifecycle.backups->empty()) {
        ui.text(common::fill("There are no backups of {} in {}.", p.name, common::path_text((vm_profile::vm_dir() / "backups"))),
                {.color = theme::MUTED, .wrap = true});
    } else {
        ui.begin_scroll("backups", 200);
        // The path after "##" is not displayed but is part of the item's identity, so two backups
        // with the same row text remain separate rows.
        for (const auto& e : *lifecycle.backups)
            if (ui.selectable(common::fill("{}##{}", backup_row_text(e), common::path_text(e.file.path)),
                              lifecycle.restore_choice == e.file.path))
                lifecycle.restore_choice = e.file.path;
        ui.end_scroll();
    }
    const machines::BackupEntry* chosen = nullptr;
    if (lifecycle.backups && lifecycle.restore_choice) {
        auto it = std::find_if(lifecycle.backups->begin(), lifecycle.backups->end(),
                               [&](const machines::BackupEntry& e) { return e.file.path == *lifecycle.restore_choice; });
        // A chosen path that is no longer listed leaves this null, which disables both Restore and
        // the trash button.
        if (it != lifecycle.backups->end()) chosen = &*it;
    }
    if (chosen) {
        ui.gap(4);
        for (const auto& line : restore_confirmation(p, *chosen)) ui.text(line, {.wrap = true});
        // An unreadable backup can still be selected and moved to the trash; only Restore requires
        // its info.
        if (!chosen->info) ui.text(common::fill("qemu-img could not read this backup: {}", chosen->info.error()),
                                   {.color = theme::RED, .wrap = true});
    }
    // A failed start leaves no QEMU behind: its disk is as free as a stopped machine's.
    const bool stopped = !machines::current_status(p.name).is_active();
    // One snapshot serves both the busy check and the trash check, so they judge the same moment.
    const auto all = jobs::snapshot();
    const auto busy = machines::machine_busy_reason(p.name, all);
    // A backup moved to the trash leaves the list once the move is over.
    if (lifecycle.trash_job) {
        auto job = std::find_if(all.begin(), all.end(), [&](const jobs::Job& j) { return j.id == *lifecycle.trash_job; });
        // A job absent from the snapshot counts as over too, and so does one that ended without
        // success: the list is read again either way.
        if (job == all.end() || job->state != jobs::JobState::Running) {
            lifecycle.trash_job.reset();
            lifecycle.restore_choice.reset();
            // The list is read again, and what was chosen from the old one is gone with it.
            read_backups(p.name);
            // The pointer leads into the old list, so it is cleared before the code below could
            // follow it.
            chosen = nullptr;
        }
    }
    // Without this, an open trash question would reappear as soon as another backup was chosen.
    if (!chosen) lifecycle.trash_asked = false;
    ui.gap(4);
    if (ui.button("Restore", {.enabled = chosen && chosen->info && stopped && !busy})) {
        // The job goes on after the dialog closes; its id is kept with the machine's name in the
        // watched list.
        lifecycle.watched.push_back({machines::start_restore_job(p, chosen->file.path), p.name});
        lifecycle.dialog = LifecycleDialog::None;
    }
    ui.same_line();
    // While a trash job is pending this stays off, so the dialog tracks one move at a time.
    if (ui.button("🗑  Move to Trash…##backup", {.enabled = chosen && !lifecycle.trash_job, .selected = lifecycle.trash_asked}))
        lifecycle.trash_asked = true;
    ui.same_line();
    if (ui.button("Cancel##restore")) lifecycle.dialog = LifecycleDialog::None;
    if (chosen && lifecycle.trash_asked) {
        ui.gap(4);
        ui.begin_frame("backup_trash_confirm", {theme::BG_DANGER, std::nullopt, 8, 10, 10, true});
        const auto lines = backup_trash_question(*chosen);
        for (std::size_t i = 0; i < lines.size(); ++i)
            ui.text(i == 0 ? "⚠  " + lines[i] : lines[i], {.color = i == 0 ? theme::AMBER : theme::TEXT, .wrap = true});
        ui.gap(4);
        if (ui.button("🗑  Move Backup to Trash##confirm")) {
            // The dialog stays open here, and the stored id lets a later frame notice the end of
            // the move.
            lifecycle.trash_job = machines::start_backup_trash_job(p.name, chosen->file.path);
            lifecycle.trash_asked = false;
        }
        ui.same_line();
        if (ui.button("Cancel##backup_trash")) lifecycle.trash_asked = false;
        ui.end_frame();
    }
    // One reason is shown at most, and a running job's comes before the machine not being stopped.
    if (busy) ui.text(common::fill("{} — it cannot be restored now.", *busy), {.color = theme::RED, .wrap = true});
    else if (!stopped) ui.text("VM must be fully stopped before restoring its disk.", {.color = theme::RED});
}

}  // namespace app
