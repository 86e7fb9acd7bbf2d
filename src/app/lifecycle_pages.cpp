// The rail's lifecycle buttons, the dialog they open above the machine's page, and the frame
// step that takes the answers of their jobs and dialogs.
#include <algorithm>

#include "app/app.hpp"
#include "app/lifecycle_present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "vm_profile/store.hpp"

namespace app {
namespace {

// Carries a machine's clone, restore and delete actions from button to result. A rail button
// records the dialog and the machine's name in the shared lifecycle state, and ui_lifecycle_dialog
// draws that dialog on the page of the same machine. Slow work answers through receivers kept in
// that state, which poll_lifecycle empties without blocking. It also follows watched jobs to their
// end and then drops what was cached about their machines.
constexpr FrameStyle DIALOG{theme::BG_CARD, theme::BORDER, 12, 12, 10, true};

// Hands over an answer once. While the poll says Empty the receiver is kept for a later frame; on
// any other result it is dropped, and the returned value is empty if nothing was received.
template <class T>
std::optional<T> take(std::optional<tasks::Receiver<T>>& rx) {
    if (!rx) return std::nullopt;
    std::optional<T> got;
    auto polled = rx->try_recv(got);
    if (polled == tasks::Poll::Empty) return std::nullopt;
    rx.reset();
    return got;
}

}  // namespace

void VandryApp::ui_lifecycle_buttons(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status,
                                     float width) {
    const auto rail = lifecycle_rail(status);
    auto open = [&](LifecycleDialog d) {
        lifecycle.dialog = d;
        lifecycle.machine = p.name;
    };
    if (ui.button(rail.clone.label, {.enabled = rail.clone.enabled, .min_width = width})) {
        open(LifecycleDialog::Clone);
        lifecycle.clone_name = default_clone_name(p.name);
    }
    // Both buttons are called before their results are combined; calling them inside the || would
    // leave the list button undrawn on the frame Restore is clicked.
    const bool restore = ui.button(rail.restore.label, {.enabled = rail.restore.enabled, .min_width = width});
    // The list itself is there in every state: a running machine's backups can be seen and trashed.
    const bool list = ui.button(BACKUPS_LABEL, {.min_width = width});
    ui.tooltip("The backups of this machine: their dates and sizes, restoring one, moving one to the trash");
    if (restore || list) {
        open(LifecycleDialog::Restore);
        lifecycle.restore_choice.reset();
        lifecycle.trash_asked = false;
        lifecycle.backups_listed = list && !restore;
        read_backups(p.name);
    }
    if (ui.button(rail.remove.label, {.enabled = rail.remove.enabled, .min_width = width})) {
        open(LifecycleDialog::Delete);
        // Cleared on each opening, so a choice made for one machine cannot carry over to the next.
        lifecycle.delete_disk = false;
    }
}

void VandryApp::read_backups(const std::string& name) {
    // Drops the old list so that it is not shown for this machine. Replacing the receiver below
    // likewise discards the answer of an earlier read.
    lifecycle.backups.reset();
    std::vector<std::string> others;
    for (const auto& o : vm_profile::list()) others.push_back(o.name);
    lifecycle.backups_rx = machines::spawn_backup_list(name, std::move(others));
}

void VandryApp::ui_lifecycle_dialog(Ui& ui, const vm_profile::VmProfile& p) {
    // The dialog belongs to one machine: selecting another hides it without closing it, and coming
    // back shows it again.
    if (lifecycle.dialog == LifecycleDialog::None || lifecycle.machine != p.name) return;
    ui.begin_frame("lifecycle_dialog", DIALOG);
    switch (lifecycle.dialog) {
        case LifecycleDialog::Clone: ui_clone_dialog(ui, p); break;
        case LifecycleDialog::Delete: ui_delete_dialog(ui, p); break;
        case LifecycleDialog::Restore: ui_restore_dialog(ui, p); break;
        case LifecycleDialog::None: break;
    }
    ui.end_frame();
    ui.gap(10);
}

void VandryApp::poll_lifecycle() {
    if (auto cloned = take(lifecycle.clone_rx); cloned && cloned->ok()) selected = cloned->value();
    if (auto list = take(lifecycle.backups_rx)) lifecycle.backups = std::move(*list);
    if (auto picked = take(lifecycle.iso_rx)) {
        // Holds an error, no value when no file was chosen, or the chosen path.
        const FileAnswer& answer = *picked;
        if (!answer) lifecycle.iso_error = answer.error();
        else if (answer.value() && lifecycle.iso_for)
            if (auto stored = vm_profile::load(*lifecycle.iso_for)) {
                // The profile is loaded again when the answer arrives, so settings saved while the
                // file dialog was open are kept.
                stored->iso_path = *answer.value();
                save_setting(std::move(*stored));
            }
        lifecycle.iso_for.reset();
    }
    if (auto picked = take(lifecycle.import_dialog_rx)) {
        const FileAnswer& answer = *picked;
        if (!answer) lifecycle.import_dialog_error = answer.error();
        else if (answer.value()) {
            lifecycle.import_source = *answer.value();
            // The old probe result and the flatten choice belonged to the previous source.
            // Replacing the probe receiver also keeps a late answer about that source from being
            // taken for this one.
            lifecycle.import_probe.reset();
            lifecycle.import_flatten = false;
            lifecycle.import_probe_rx = machines::spawn_source_probe(*answer.value());
        }
    }
    if (auto probed = take(lifecycle.import_probe_rx)) lifecycle.import_probe = std::move(*probed);
    // An import that made its machine leaves the form ready for a new disk.
    if (lifecycle.importing && !creating) {
        // The new machine being selected is the sign of success. Otherwise the source and its
        // probe stay in the form, ready for another try.
        if (selected == lifecycle.importing) {
            lifecycle.import_source.reset();
            lifecycle.import_probe.reset();
        }
        lifecycle.importing.reset();
    }
    // A deleted machine's name no longer selects anything, so the first machine is selected
    // instead; a restored disk has a capacity and checkpoints of its own.
    if (!lifecycle.watched.empty()) {
        const auto all = jobs::snapshot();
        std::erase_if(lifecycle.watched, [&](const LifecycleState::Watched& w) {
            auto j = std::find_if(all.begin(), all.end(), [&](const jobs::Job& x) { return x.id == w.id; });
            // Keeps the entry while its job runs. A job no longer in the snapshot counts as ended.
            if (j != all.end() && j->state == jobs::JobState::Running) return false;
            if (j != all.end() && j->kind == jobs::JobKind::Delete && j->state == jobs::JobState::Succeeded &&
                selected == w.machine)
                selected.reset();
            // Done for every ended job, failed ones included, so the disk's details are read
            // afresh.
            disk_info_cache.erase(w.machine);
            disk_info_pending.erase(w.machine);
            if (snapshots_for == w.machine) snapshots_for.reset();
            return true;
        });
    }
}

}  // namespace app
