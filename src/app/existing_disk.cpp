// The create form's "Use existing disk…" row and the import job it leads to.
#include "app/app.hpp"
#include "app/file_chooser.hpp"
#include "app/lifecycle_present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "machines/import_disk.hpp"

namespace app {

// Draws the row in stages, each return ending it at the first thing still open: no image chosen,
// image not yet read, reading failed, standalone image, and last an overlay with its flatten
// choice.
void VandryApp::ui_existing_disk_row(Ui& ui) {
    auto& l = lifecycle;
    // A held receiver means a dialog is still open, so the button stays disabled until that answer
    // is taken and a second dialog cannot replace its channel.
    if (tool_button(ui, "Use existing disk…", chooser_missing(), {.enabled = !l.import_dialog_rx && !creating})) {
        l.import_dialog_error.reset();
        l.import_dialog_rx = spawn_file_chooser("Choose a disk image", {"Disk images", "qcow2", {"img", "raw", "vmdk",
                                                                                                 "vdi", "vhdx", "vhd"}});
    }
    if (l.import_source) {
        ui.text(common::path_text(*l.import_source), {.color = theme::MUTED});
        ui.same_line();
        if (ui.button("Clear##existing_disk", {.enabled = !creating})) {
            // The probe, its receiver and the flatten choice belong to this path and go with it;
            // otherwise the next image could inherit an answer or a tick meant for this one.
            l.import_source.reset();
            l.import_probe.reset();
            l.import_probe_rx.reset();
            l.import_flatten = false;
        }
    }
    if (l.import_dialog_error) ui.text(*l.import_dialog_error, {.color = theme::RED, .wrap = true});
    if (!l.import_source) return;
    if (!l.import_probe) {
        ui.text("Reading the disk image…", {.color = theme::MUTED});
        return;
    }
    // Two layers: the optional says whether the probe has answered, the result inside it whether
    // the image could be read.
    if (!*l.import_probe) {
        ui.text(l.import_probe->error(), {.color = theme::RED, .wrap = true});
        return;
    }
    const auto& report = l.import_probe->value();
    if (report.standalone()) {
        ui.text(existing_disk_text(report.image), {.color = theme::MUTED, .wrap = true});
        return;
    }
    // An overlay never runs as it is: only a standalone copy of its whole chain is offered.
    ui.text(machines::overlay_reason(report), {.color = l.import_flatten ? theme::MUTED : theme::AMBER, .wrap = true});
    ui.checkbox("flatten into a standalone copy", l.import_flatten, !creating);
    if (l.import_flatten) ui.text(flattened_disk_text(report), {.color = theme::MUTED, .wrap = true});
}

// With no image chosen there is nothing to wait for, so this is true. An overlay that was read
// without error still gives false until flatten is ticked.
bool VandryApp::import_ready() const {
    const auto& l = lifecycle;
    return !l.import_source ||
           (l.import_probe && l.import_probe->ok() && (l.import_probe->value().standalone() || l.import_flatten));
}

// Needs import_source to be set, as it is dereferenced unchecked. The name is copied out first
// because params is moved into the job on the next line.
void VandryApp::start_import(vm_profile::NewVmParams params, tasks::Sender<CreateResult> answer) {
    lifecycle.importing = common::trimmed(params.name);
    machines::start_import_job(std::move(params), *lifecycle.import_source, std::move(answer), lifecycle.import_flatten);
}

}  // namespace app
