// The "Create New VM" form: name, size, install ISO and forwarded ports, then the create job.
#include "app/app.hpp"
#include "app/file_chooser.hpp"
#include "app/firmware_row.hpp"
#include "app/lifecycle_present.hpp"
#include "app/port_chips.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "platform/file_dialog.hpp"
#include "tasks/runtime.hpp"
#include "machines/create_vm.hpp"
#include "machines/firmware.hpp"
#include "machines/stats.hpp"
#include "vm_profile/new_vm.hpp"
#include "vm_profile/store.hpp"

namespace app {

void VandryApp::ui_iso_row(Ui& ui) {
    if (tool_button(ui, "Choose…", chooser_missing(), {.enabled = !iso_dialog_rx})) {
        iso_dialog_error.reset();
        iso_dialog_rx = spawn_file_chooser("Choose an install ISO", {"ISO", "iso"});
    }
    ui.same_line();
    if (new_iso_path) ui.text(common::path_text(*new_iso_path), {.color = theme::MUTED});
    else ui.text("(none)");
    if (iso_dialog_error) ui.text(*iso_dialog_error, {.color = theme::RED});
}

bool VandryApp::ui_port_rows(Ui& ui) {
    auto remove = ui_port_chips(ui, new_udp_ports, "");
    if (remove) new_udp_ports.erase(new_udp_ports.begin() + static_cast<std::ptrdiff_t>(*remove));

    // After Enter has added a port the field is typed in again, so a second port goes in too.
    if (std::exchange(refocus_new_port, false)) ui.focus_next();
    ui.text_input("new_port", new_port_text, "port", 80);
    // Enter typed in the port field adds the port, as the button beside it does.
    const bool entered = ui.last_item_editing() && ui.key_pressed(Key::Enter);
    ui.same_line();
    if (ui.button("Add") || entered) {
        auto port = read_port(new_port_text);
        if (port) {
            add_port(new_udp_ports, *port);
            new_port_text.clear();
        }
        if (port || common::trim(new_port_text).empty()) new_port_error.reset();
        else new_port_error = port.error();
        refocus_new_port = entered;
    }
    ui.same_line();
    if (ui.button("Use Corvane defaults (4434-4437)"))
        for (std::uint16_t p : {4434, 4435, 4436, 4437}) add_port(new_udp_ports, p);
    if (new_port_error) ui.text(*new_port_error, {.color = theme::RED});
    return entered;
}

bool VandryApp::number_cell(Ui& ui, std::string_view id, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi,
                            std::uint32_t step, const NumberCheck& check) {
    const auto before = value;
    auto edit = ui.number_field(id, value, lo, hi, step);
    if (edit.changed && check)
        if (auto problem = check(value)) {
            value = before;
            edit = {false, std::move(problem)};
        }
    if (edit.note) field_notes.insert_or_assign(std::string(id), *edit.note);
    else if (edit.changed) field_notes.erase(std::string(id));
    if (auto note = field_notes.find(id); note != field_notes.end()) ui.text(note->second, {.color = theme::AMBER});
    return edit.changed;
}

void VandryApp::open_create_form() {
    show_create_form = true;
    if (creating) return;  // the form on its way keeps what it sends
    const VandryApp fresh;
    new_name.clear();
    new_iso_path.reset();
    new_udp_ports.clear();
    new_port_text.clear();
    new_port_error.reset();
    new_ram_mb = fresh.new_ram_mb;
    new_cpus = std::min(fresh.new_cpus, host_cpu_limit());
    new_disk_gb = fresh.new_disk_gb;
    new_firmware = fresh.new_firmware;
    iso_dialog_error.reset();
    // A chooser still open belongs to the form that was closed: its answer goes nowhere.
    iso_dialog_rx.reset();
    lifecycle.import_dialog_rx.reset();
    lifecycle.import_dialog_error.reset();
    lifecycle.import_source.reset();
    lifecycle.import_probe.reset();
    lifecycle.import_probe_rx.reset();
    for (const char* id : {"new_ram_mb", "new_cpus", "new_disk_gb"}) field_notes.erase(id);
}

void VandryApp::ui_create_form(Ui& ui) {
    ui.text("Creates a new qcow2 disk and a profile (RAM/CPU/ports) you can start any time. Disk encryption (LUKS) is "
            "set up inside the guest OS installer itself, not here.",
            {.color = theme::MUTED, .wrap = true});
    ui.gap(10);
    if (ui.begin_table("create_grid", 2, 8, 6, false)) {
        label_cell(ui, "Name:");
        ui.focus_next_on_appear();
        ui.text_input("new_name", new_name, "", 220);
        label_cell(ui, "RAM (MB):");
        number_cell(ui, "new_ram_mb", new_ram_mb, MIN_RAM_MB, ram_limit_mb(), RAM_STEP_MB);
        if (auto warning = ram_warning(new_ram_mb, machines::host_ram().second))
            ui.text(*warning, {.color = theme::AMBER, .wrap = true});
        label_cell(ui, "CPUs:");
        number_cell(ui, "new_cpus", new_cpus, 1, host_cpu_limit(), 1);
        label_cell(ui, "Disk size (GB):");
        // An existing disk brings its own size: the number would only mislead.
        if (lifecycle.import_source) {
            ui.align_text_to_frame();
            ui.text("the existing disk's own size", {.color = theme::MUTED});
        } else {
            number_cell(ui, "new_disk_gb", new_disk_gb, MIN_DISK_GB, MAX_DISK_GB, 1);
        }
        ui.same_line();
        ui_existing_disk_row(ui);
        label_cell(ui, "Install ISO:");
        ui_iso_row(ui);
        label_cell(ui, "Firmware:");
        if (auto f = firmware_choices(ui, new_firmware, "new_firmware")) new_firmware = *f;
        ui.end_table();
    }
    ui.gap(10);
    ui.text("Port forwarding (host↔guest, 1:1 UDP)");
    ui.text("Only needed if this VM will run a server that clients connect to directly (like ostrel/wenmark).",
            {.color = theme::MUTED, .wrap = true});
    ui.gap(4);
    const bool port_entered = ui_port_rows(ui);

    ui.gap(10);
    const std::string name = common::trimmed(new_name);
    const bool valid = vm_profile::is_valid_name(name);
    const auto name_problem = valid ? vm_profile::name_problem(name) : std::nullopt;
    // A profile left pointing at the place the new disk would take must not find a new disk there.
    const auto taken = valid && !name_problem
                           ? machines::disk_taken_reason(name, vm_profile::new_disk_path(name), vm_profile::list())
                           : std::nullopt;
    // A port typed and not added is part of what the user asked for: a good one is added on Create,
    // a bad one stops it with the reason on screen.
    const auto pending_port = common::trim(new_port_text).empty() ? std::nullopt
                                                                   : std::optional(read_port(new_port_text));
    const bool port_ok = !new_port_error && (!pending_port || pending_port->ok());
    // A chooser the form opened still has its say: what it picks belongs to this machine.
    const bool choosing = iso_dialog_rx || lifecycle.import_dialog_rx;
    const bool can_create = !creating && !choosing && valid && !name_problem && !taken && import_ready() && port_ok &&
                            !machines::missing_firmware_reason(new_firmware);
    // Enter in any field of the form is the button's click, never while the form shows an error;
    // Escape is the window's close button.
    if (ui.button("Create VM", {.enabled = can_create}) || (can_create && !port_entered && ui.key_pressed(Key::Enter))) {
        if (pending_port) {
            add_port(new_udp_ports, pending_port->value());
            new_port_text.clear();
        }
        creating = true;
        auto [tx, rx] = tasks::oneshot<CreateResult>();
        create_rx = std::move(rx);
        vm_profile::NewVmParams params{name, new_iso_path, new_ram_mb, new_cpus, new_disk_gb, new_udp_ports};
        params.firmware = new_firmware;
        // A chooser left open would otherwise hand its file to the next form.
        iso_dialog_rx.reset();
        lifecycle.import_dialog_rx.reset();
        if (lifecycle.import_source) start_import(std::move(params), std::move(tx));
        else machines::start_create_job(std::move(params), std::move(tx));
    }
    if (pending_port && !pending_port->ok() && !new_port_error)
        ui.text(pending_port->error(), {.color = theme::RED, .wrap = true});
    if (!name.empty() && !valid)
        ui.text("Name must be unique and only contain letters, numbers, '-' or '_'.", {.color = theme::RED});
    if (name_problem) ui.text(*name_problem, {.color = theme::RED, .wrap = true});
    if (taken) ui.text(common::fill("{}.", *taken), {.color = theme::RED, .wrap = true});
    if (auto why = machines::missing_firmware_reason(new_firmware)) ui.text(*why, {.color = theme::RED, .wrap = true});
    if (choosing && !creating) ui.text("Waiting for the file chooser…", {.color = theme::MUTED});
    if (creating) ui.text("Creating disk…", {.color = theme::AMBER});
    if (ui.key_pressed(Key::Escape)) show_create_form = false;
}

}  // namespace app
