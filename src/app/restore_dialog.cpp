// The restore dialog: the machine's backups, newest first, and the confirmation for the one chosen.
#include <algorithm>

#include "app/app.hpp"
#include "app/lifecycle_present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "machines/lifecycle.hpp"
#include "machines/restore.hpp"
#include "vm_profile/locations.hpp"

namespace app {

void VandryApp::ui_restore_dialog(Ui& ui, const vm_profile::VmProfile& p) {
    ui.section_header("Restore from Backup");
    if (!lifecycle.backups) {
        ui.text("Reading the backups…", {.color = theme::MUTED});
    } else if (lifecycle.backups->empty()) {
        ui.text(common::fill("There are no backups of {} in {}.", p.name, common::path_text((vm_profile::vm_dir() / "backups"))),
                {.color = theme::MUTED, .wrap = true});
    } else {
        ui.begin_scroll("backups", 200);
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
        if (it != lifecycle.backups->end()) chosen = &*it;
    }
    if (chosen) {
        ui.gap(4);
        for (const auto& line : restore_confirmation(p, *chosen)) ui.text(line, {.wrap = true});
        if (!chosen->info) ui.text(common::fill("qemu-img could not read this backup: {}", chosen->info.error()),
                                   {.color = theme::RED, .wrap = true});
    }
    // A failed start leaves no QEMU behind: its disk is as free as a stopped machine's.
    const bool stopped = !machines::current_status(p.name).is_active();
    const auto busy = machines::machine_busy_reason(p.name, jobs::snapshot());
    ui.gap(4);
    if (ui.button("Restore", {.enabled = chosen && chosen->info && stopped && !busy})) {
        lifecycle.watched.push_back({machines::start_restore_job(p, chosen->file.path), p.name});
        lifecycle.dialog = LifecycleDialog::None;
    }
    ui.same_line();
    if (ui.button("Cancel##restore")) lifecycle.dialog = LifecycleDialog::None;
    if (busy) ui.text(common::fill("{} — it cannot be restored now.", *busy), {.color = theme::RED, .wrap = true});
    else if (!stopped) ui.text("VM must be fully stopped before restoring its disk.", {.color = theme::RED});
}

}  // namespace app
