// The clone dialog above a machine's page: the new machine's name, checked with the create form's
// rule, then the cancellable clone job.
#include "app/app.hpp"
#include "app/lifecycle_present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "machines/clone.hpp"
#include "machines/create_vm.hpp"
#include "machines/lifecycle.hpp"
#include "vm_profile/new_vm.hpp"
#include "vm_profile/store.hpp"

namespace app {

// Draws the dialog and checks the typed name afresh on each call. What must last between calls
// sits in lifecycle: the typed text, the receiver for the job's result and which dialog is open.
void VandryApp::ui_clone_dialog(Ui& ui, const vm_profile::VmProfile& p) {
    ui.section_header("Clone Machine");
    // The size may not be cached yet; host_size_text then gets a null pointer in place of an
    // entry.
    auto cached = disk_info_cache.find(p.name);
    ui.text(common::fill("Copies the disk of {} ({} on host) to a new machine with a disk, ports and profile of its "
                         "own. Forwarded ports and automatic start are not copied.",
                         p.name, host_size_text(cached == disk_info_cache.end() ? nullptr : &cached->second)),
            {.color = theme::MUTED, .wrap = true});
    if (vm_profile::is_uefi(p.firmware))
        ui.text("Its UEFI variable store is copied with the disk.", {.color = theme::MUTED, .wrap = true});
    if (p.firmware == vm_profile::Firmware::UefiSecure)
        ui.text(common::fill("The clone gets a fresh TPM: the TPM state of {} is not copied.", p.name),
                {.color = theme::MUTED, .wrap = true});
    ui.gap(4);
    ui.align_text_to_frame();
    ui.text("New name:");
    ui.same_line();
    ui.text_input("clone_name", lifecycle.clone_name, "", 220);
    // Enter in the name field is the Clone button's click; Escape there closes the dialog.
    const bool editing = ui.last_item_editing();
    const bool entered = editing && ui.key_pressed(Key::Enter);
    const bool escaped = editing && ui.key_pressed(Key::Escape);
    const std::string name = common::trimmed(lifecycle.clone_name);
    const bool valid = vm_profile::is_valid_name(name);
    // The checks are chained: each runs only once the one before has passed, so at most one of the
    // three name messages below is shown.
    const auto name_problem = valid ? vm_profile::name_problem(name) : std::nullopt;
    const auto taken = valid && !name_problem
                           ? machines::disk_taken_reason(name, vm_profile::new_disk_path(name), vm_profile::list())
                           : std::nullopt;
    // Asks about the machine being copied, not the new name.
    const auto busy = machines::machine_busy_reason(p.name, jobs::snapshot());
    ui.gap(4);
    // A receiver still held from an earlier clone keeps the button disabled, so its result is not
    // overwritten.
    const bool can_clone = valid && !name_problem && !taken && !busy && !lifecycle.clone_rx;
    // Enter does not pass through the button's enabled state, so can_clone is tested again for it.
    if (ui.button("Clone", {.enabled = can_clone}) || (can_clone && entered)) {
        // The job takes the sending end and lifecycle keeps the receiving one, so the result can
        // still arrive after the dialog closes below.
        auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
        lifecycle.clone_rx = std::move(rx);
        machines::start_clone_job(p, name, std::move(tx));
        lifecycle.dialog = LifecycleDialog::None;
    }
    ui.same_line();
    // Closing here leaves the typed name and clone_rx as they are.
    if (ui.button("Cancel##clone") || escaped) lifecycle.dialog = LifecycleDialog::None;
    if (!name.empty() && !valid)
        ui.text("Name must be unique and only contain letters, numbers, '-' or '_'.", {.color = theme::RED});
    if (name_problem) ui.text(*name_problem, {.color = theme::RED, .wrap = true});
    if (taken) ui.text(common::fill("{}.", *taken), {.color = theme::RED, .wrap = true});
    if (busy) ui.text(common::fill("{} — it cannot be cloned now.", *busy), {.color = theme::RED, .wrap = true});
}

}  // namespace app
