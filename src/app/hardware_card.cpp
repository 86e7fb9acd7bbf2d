// The Overview's "Hardware" card: memory, processors, install ISO, forwarded UDP ports and the
// firmware, each saved to the profile at once, taking effect at the machine's next start.
#include "app/app.hpp"
#include "app/file_chooser.hpp"
#include "app/accel_row.hpp"
#include "app/firmware_row.hpp"
#include "app/lifecycle_present.hpp"
#include "app/port_chips.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "machines/stats.hpp"
#include "vm_profile/store.hpp"

namespace app {
namespace {

constexpr FrameStyle CARD{theme::BG_CARD, theme::BG_RAISED, 12, 10, 10, true};

}  // namespace

// The SPICE console's and the SSH forward's host ports, checked as a forwarded port is; a port
// refused keeps the one saved and says why under the field.
void VandryApp::ui_console_port_rows(Ui& ui, const vm_profile::VmProfile& p, std::optional<vm_profile::VmProfile>& changed) {
    // A row drawn earlier this frame may already have put a new value into changed, so the ports
    // start from that copy when there is one and from p otherwise.
    const auto& base = changed ? *changed : p;
    for (bool spice : {true, false}) {
        const char* id = spice ? "hw_spice_port" : "hw_ssh_port";
        label_cell(ui, spice ? "SPICE port:" : "SSH port:");
        std::uint32_t port = spice ? base.spice_port : base.ssh_host_port;
        auto check = [&](std::uint32_t typed) {
            return console_port_problem(vm_profile::list(), base, static_cast<std::uint16_t>(typed), spice);
        };
        // The range 1 to 65535 is what lets the accepted value be narrowed to 16 bits without
        // loss. With no accepted edit the loop moves on, and changed stays as it was.
        if (!number_cell(ui, id, port, 1, 65535, 1, check)) continue;
        // p is copied only when changed is still empty. Starting from p again here would drop a
        // RAM or CPU edit made in the rows above.
        auto& into = changed ? *changed : changed.emplace(p);
        (spice ? into.spice_port : into.ssh_host_port) = static_cast<std::uint16_t>(port);
    }
}

void VandryApp::ui_hardware_card(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status) {
    ui.begin_frame("hardware", CARD);
    ui.section_header("Hardware");
    if (status.is_active())
        ui.text("The machine is running: changes take effect on its next Start.", {.color = theme::AMBER, .wrap = true});
    // Stays empty while nothing is edited. A control that is used fills it with a copy of p and
    // alters one field; p itself is left untouched while the card is drawn.
    std::optional<vm_profile::VmProfile> changed;
    if (ui.begin_table("hardware_grid", 2, 8, 6, false)) {
        label_cell(ui, "RAM (MB):");
        std::uint32_t ram = p.ram_mb;
        if (number_cell(ui, "hw_ram_mb", ram, MIN_RAM_MB, ram_limit_mb(), RAM_STEP_MB)) (changed = p)->ram_mb = ram;
        // Judged on the local ram, which already holds an edit made this frame, so the warning
        // follows the number on screen and not the saved one.
        if (auto warning = ram_warning(ram, machines::host_ram().second))
            ui.text(*warning, {.color = theme::AMBER, .wrap = true});
        label_cell(ui, "CPUs:");
        std::uint32_t cpus = p.cpus;
        if (number_cell(ui, "hw_cpus", cpus, 1, host_cpu_limit(), 1)) (changed = p)->cpus = cpus;
        ui_console_port_rows(ui, p, changed);
        label_cell(ui, "Install ISO:");
        // A chooser in progress is known by lifecycle.iso_rx, and the button stays disabled until
        // that is empty again, so a second chooser cannot replace the receiver of the first.
        // iso_for notes which machine asked.
        if (tool_button(ui, "Choose…##hw_iso", chooser_missing(), {.enabled = !lifecycle.iso_rx})) {
            lifecycle.iso_error.reset();
            lifecycle.iso_rx = spawn_file_chooser("Choose an install ISO", {"ISO", "iso"});
            lifecycle.iso_for = p.name;
        }
        ui.same_line();
        if (ui.button("Eject", {.enabled = p.iso_path.has_value()})) (changed = p)->iso_path.reset();
        ui.same_line();
        if (p.iso_path) ui.text(common::path_text(*p.iso_path), {.color = theme::MUTED});
        else ui.text("(none)");
        ui.end_table();
    }
    if (lifecycle.iso_error) ui.text(*lifecycle.iso_error, {.color = theme::RED, .wrap = true});

    ui.gap(6);
    ui.text("Port forwarding (host↔guest, 1:1 UDP)");
    ui.gap(4);
    // The chips return an index into p's own list, so it is applied to a fresh copy of p. With
    // ports 5000, 5001 and 5002, index 1 leaves 5000 and 5002.
    if (auto remove = ui_port_chips(ui, p.extra_udp_hostfwds, "hw")) {
        changed = p;
        changed->extra_udp_hostfwds.erase(changed->extra_udp_hostfwds.begin() + static_cast<std::ptrdiff_t>(*remove));
    }
    ui.text_input("hw_port", lifecycle.port_text, "port", 80);
    ui.same_line();
    if (ui.button("Add##hw_port")) {
        auto added = add_forwarded_port(vm_profile::list(), p, lifecycle.port_text);
        // Assigned on every press, not just on a failure, so a press that gives no error also
        // clears the message left by an earlier one.
        lifecycle.port_error = added.error;
        if (added.changed) (changed = p)->extra_udp_hostfwds = std::move(added.ports);
    }
    if (lifecycle.port_error) ui.text(*lifecycle.port_error, {.color = theme::RED, .wrap = true});
    ui.gap(6);
    ui_firmware_row(ui, p);
    if (auto a = ui_acceleration_row(ui, p, hypervisor)) (changed = p)->acceleration = *a;
    if (config_error) ui.text(*config_error, {.color = theme::RED, .wrap = true});
    ui.end_frame();
    // One save for the whole card, after the frame is closed, since the rows above still read p
    // while they draw.
    if (changed) save_setting(std::move(*changed));
}

}  // namespace app
