// The Overview tab: stat tiles, how the machine is wired, and the settings saved at once.
#include <algorithm>

#include "app/app.hpp"
#include "app/notice.hpp"
#include "app/present.hpp"
#include "app/ui.hpp"
#include "common/text.hpp"
#include "machines/acceleration.hpp"
#include "platform/accel.hpp"
#include "machines/gl_probe.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace app {
namespace {

// Shared by the configuration card, the startup card and the CPU picker so that they look alike;
// the stat tiles pass their own style.
constexpr FrameStyle CARD{theme::BG_CARD, theme::BG_RAISED, 12, 10, 10, true};

// Holds one {} placeholder, which ui_startup_card fills with the hypervisor's name, so the text
// must go through common::fill before it is shown.
constexpr const char* CPU_HELP =
    "\"qemu64\" (default): generic synthetic CPU. Portable and reproducible anywhere, and exposes less real CPU "
    "surface to the guest -- but the guest kernel can't see your actual CPU's frequency-reporting or microcode info, "
    "which is why it logs a harmless \"[Firmware Bug] TSC doesn't count with P0 frequency\" and an SRSO microcode "
    "warning at boot.\n\n"
    "\"host\": your real CPU passed through. Silences both warnings, and gives the guest real AES-NI/AVX2 -- a genuine "
    "speedup for this project's crypto (AES-256-GCM, Argon2id).\n\n"
    "Any other specific model (Broadwell, EPYC-Genoa, Cascadelake-Server, ...): emulates that exact CPU generation's "
    "feature set, regardless of what this machine actually has -- useful for matching a specific deployment target "
    "rather than either extreme.\n\n"
    "Trade-off for anything other than \"qemu64\": this qcow2 becomes more tied to specific hardware (moving it to "
    "very different hardware may not boot cleanly), it's a less battle-tested QEMU/{} path than the generic model, "
    "and \"host\" specifically hands the guest more of your real CPU's feature surface -- a modest increase in "
    "VM-escape attack surface if the guest is ever compromised. Takes effect on the next Start.";

// Shown as it stands, without common::fill, and only where 3D was found usable; an unusable host
// gets the probe's reason as the tooltip instead.
constexpr const char* GL_HELP =
    "Replaces the default QXL framebuffer with virtio-vga-gl (VirGL) and switches QEMU's display backend to "
    "egl-headless: the guest's 3D commands are forwarded to THIS machine's real GPU (through ANGLE and Direct3D 11), "
    "and each finished frame is copied back into an ordinary scanout buffer that the same password-protected SPICE "
    "console then serves.\n\n"
    "SPICE itself is not doing anything special here — its own `gl=on` option does not exist in any Windows QEMU "
    "build, because that transport is Linux-only. egl-headless is what makes 3D possible without it. The "
    "EGL/OpenGL-ES layer QEMU needs but does not ship is included with this app, in runtime\\angle next to the "
    "executable.\n\n"
    "This is not GPU passthrough, and passthrough is not possible here. VFIO is a Linux-kernel mechanism; this VM "
    "runs on QEMU + WHPX on Windows, which has no way to hand a real PCI device to a guest. No BIOS or IOMMU setting "
    "changes that.\n\n"
    "The guest also needs virtio-gpu/virgl support in its own kernel and Mesa to benefit. Either way there is no "
    "guest-side GPU utilization number to show, because the rendering happens on the host — which is exactly what "
    "the Performance tab's GPU graph measures. Takes effect on the next Start.";

std::string join_ports(const std::vector<std::uint16_t>& ports, const char* each) {
    std::vector<std::string> parts;
    for (auto p : ports) parts.push_back(common::fill(each, p));
    return common::join(parts, ", ");
}

// Fills two cells, one full line of a two-column table, so it must be called between begin_table
// and end_table.
void row(Ui& ui, std::string_view label, std::string_view value) {
    ui.next_cell();
    ui.text(label, {.color = theme::MUTED});
    ui.next_cell();
    ui.text(value);
}

}  // namespace

// Keeps three states apart: a null entry means no answer yet, an entry holding an error means the
// look-up failed, and a value gives both sizes. The error text itself is shown below the table by
// the configuration card.
std::string capacity_text(const DiskInfoResult* entry) {
    if (!entry) return "Checking…";
    if (!*entry) return "Unavailable";
    return common::fill("{} virtual / {} on host", format_gib(entry->value().virtual_size),
                        format_gib(entry->value().actual_size));
}

// `reason` is placed after "and", so it has to read as a clause in mid-sentence, without a capital
// or a closing full stop.
std::string host_cpu_missing_text(const std::string& reason, const platform::Hypervisor& h) {
    return common::fill("\"host\" is not offered: it needs {}, and {}.", h.label, reason);
}

// Matches the filter anywhere in the name, ignoring ASCII case, so "epyc" finds "EPYC-Genoa". An
// empty filter is found in every name and returns the whole list, in its original order.
std::vector<std::string> filter_cpu_models(const std::vector<std::string>& models, std::string_view filter) {
    const std::string needle = common::ascii_lower(filter);
    std::vector<std::string> out;
    for (const auto& m : models)
        if (common::ascii_lower(m).find(needle) != std::string::npos) out.push_back(m);
    return out;
}

// Draws the tab from top to bottom on each call: problems that block a start, the stat tiles, then
// the configuration, startup and hardware cards. It changes no profile itself; edits are made
// inside the cards.
void VandryApp::ui_tab_overview(Ui& ui, const vm_profile::VmProfile& p, const machines::VmStatus& status,
                                const machines::VmStats& st) {
    // A hand-edited value QEMU would not honour is said before the tiles that show it.
    for (const auto& problem : vm_profile::unusable_values(p))
        ui.text(common::fill("⚠  Cannot start: {}.", problem), {.color = theme::RED, .wrap = true});
    bool first = true;
    const auto guest_ram = machines::shared_for(p.name).guest_ram_mb.get();
    for (const auto& t : stat_tiles(p, st, status.kind == machines::VmStatus::Kind::Running, guest_ram)) {
        // The tile's width has to be known before it is drawn so that flow can place it. The
        // widest of the three texts counts, each measured in the style it is drawn in: widths of
        // 60, 90 and 40 give 90 + 28 = 118.
        float w = std::max({ui.text_width(t.caption), ui.text_width(t.value, TextStyle::Title),
                            ui.text_width(t.note, TextStyle::Small)}) + 28;
        // The first tile has no neighbour to flow after, so it simply starts the row.
        if (!first) ui.flow(w);
        first = false;
        ui.begin_frame(t.caption, {theme::BG_CARD, theme::BG_RAISED, 10, 14, 8, false});
        ui.text(t.caption, {.color = theme::MUTED});
        ui.text(t.value, {.color = t.colour, .style = TextStyle::Title});
        if (!t.note.empty()) ui.text(t.note, {.color = theme::AMBER, .style = TextStyle::Small});
        ui.end_frame();
    }
    ui.gap(12);
    ui_configuration_card(ui, p);
    ui.gap(10);
    ui_startup_card(ui, p);
    ui.gap(10);
    ui_hardware_card(ui, p, status);
}

void VandryApp::ui_configuration_card(Ui& ui, const vm_profile::VmProfile& p) {
    ui.begin_frame("configuration", CARD);
    ui.section_header("Configuration");
    // Reserves the width of the bare glyph; the "##capacity" part of the button's label identifies
    // it and is not drawn.
    ui.align_right(ui.button_width("⟳"));
    // The click is only remembered here and acted on at the end of the card, because the cached
    // entry is still needed for drawing.
    bool recheck = ui.button("⟳##capacity");
    ui.tooltip("Refresh virtual capacity and host allocation");

    auto cached = disk_info_cache.find(p.name);
    // Points into disk_info_cache rather than copying, so the entry must not be erased while the
    // card still reads it. It is null until a look-up has answered.
    const DiskInfoResult* entry = cached == disk_info_cache.end() ? nullptr : &cached->second;
    if (ui.begin_table("config_grid", 2, 16, 6, true)) {
        row(ui, "Disk image", common::path_text(p.qcow2_path));
        row(ui, "Disk capacity", capacity_text(entry));
        if (p.iso_path) row(ui, "Install ISO", common::path_text(*p.iso_path));
        row(ui, "SPICE display", common::fill("localhost:{} (password-protected)", p.spice_port));
        row(ui, "SSH", common::fill("127.0.0.1:{} → guest :22", p.ssh_host_port));
        // The socket path is worked out once per machine and kept in monitor_rows, so later frames
        // only look it up. If it cannot be worked out, the error text is kept and shown in the
        // same way.
        auto monitor = monitor_rows.find(p.name);
        if (monitor == monitor_rows.end()) {
            auto socket = vm_profile::qmp_socket_path(p.name);
            monitor = monitor_rows.emplace(p.name, socket ? common::path_text(*socket) : socket.error()).first;
        }
        row(ui, "QMP monitor", monitor->second);
        if (!p.extra_udp_hostfwds.empty()) row(ui, "Forwarded UDP", join_ports(p.extra_udp_hostfwds, "{}"));
        if (!p.extra_tcp_hostfwds.empty()) row(ui, "Forwarded TCP", join_ports(p.extra_tcp_hostfwds, "{}"));
        if (!p.local_tcp_hostfwds.empty())
            row(ui, "TCP, this PC only", join_ports(p.local_tcp_hostfwds, "127.0.0.1:{}"));
        ui.end_table();
    }
    if (const auto& sharers = sharers_of(p.name); !sharers.empty())
        ui.text(shared_disk_notice(sharers, active_sharer(sharers)), {.color = theme::AMBER, .wrap = true});
    // The table row only says "Unavailable"; this adds why. A look-up still on its way has a null
    // entry and shows nothing here.
    if (entry && !*entry) ui.text(common::fill("Disk info error: {}", entry->error()), {.color = theme::RED, .wrap = true});
    ui.gap(6);
    ui.text("Virtual capacity is guest-visible; host allocation is the qcow2 file size and grows as the guest writes "
            "data.",
            {.color = theme::MUTED, .wrap = true});
    ui.text(qmp_note(), {.color = theme::ACCENT, .wrap = true});
    ui.end_frame();
    // Runs after the last use of `entry`, which would dangle if the cache were erased earlier.
    // With the entry gone, the capacity row reads "Checking…" until a new answer is stored; the
    // pending mark is dropped with it so that the two stay in step.
    if (recheck) {
        disk_info_cache.erase(p.name);
        disk_info_pending.erase(p.name);
    }
}

// Takes an edited copy of the whole profile and writes all of it, not just the changed field. A
// failure leaves its message in config_error, which the startup card shows on each draw until a
// later save through here succeeds.
void VandryApp::save_setting(vm_profile::VmProfile changed) {
    auto saved = vm_profile::save(changed);
    if (saved) config_error.reset();
    else config_error = common::fill("could not save profile: {}", saved.error());
}

void VandryApp::ui_startup_card(Ui& ui, const vm_profile::VmProfile& p) {
    ui.begin_frame("startup", CARD);
    ui.section_header("Startup");
    // The checkbox works on a local value read afresh from the profile on each draw, so a change
    // that could not be saved does not linger in this function.
    bool auto_start = p.auto_start;
    if (ui.checkbox("Start automatically when this app opens", auto_start)) {
        // `p` is const, so the change goes into a copy that carries all other settings along
        // unchanged.
        auto copy = p;
        copy.auto_start = auto_start;
        save_setting(std::move(copy));
    }
    ui.align_text_to_frame();
    ui.text("CPU model:");
    ui.same_line();
    // The same button opens and closes the picker; choosing a model closes it as well.
    if (ui.button(common::fill("{}  ▾##cpu_model", p.cpu_model))) cpu_picker_open = !cpu_picker_open;
    auto cpu_help = common::fill(CPU_HELP, platform::hypervisor_name());
    // Where the real CPU cannot be passed through, the reason is added below the general help, in
    // the same words the picker uses.
    if (auto no_host = machines::host_cpu_missing_reason(p.acceleration, hypervisor))
        ui.tooltip(common::fill("{}\n\n{}", cpu_help, host_cpu_missing_text(*no_host, hypervisor)));
    else ui.tooltip(cpu_help);
    // The picker only reports a choice through this variable; saving is done here. It stays empty
    // on frames without a click, so the profile is not written each time the card is drawn.
    std::optional<std::string> chosen;
    if (cpu_picker_open) ui_cpu_picker(ui, p, chosen);
    if (chosen) {
        auto copy = p;
        copy.cpu_model = *chosen;
        save_setting(std::move(copy));
    }

    const auto gl = machines::gl_support();
    // Pending counts as not usable, so 3D cannot be switched on until the check has finished. A
    // profile that already has it on keeps an active checkbox; once that is saved as off on an
    // unusable host, the checkbox is disabled.
    const bool usable = gl.kind == machines::GlSupport::Kind::Usable;
    bool accel = p.gpu_accel;
    // Turning it off always works: a machine with it on does not start where 3D is not usable.
    if (ui.checkbox("3D acceleration (virtio-vga-gl / VirGL)", accel, usable || p.gpu_accel)) {
        auto copy = p;
        copy.gpu_accel = accel;
        save_setting(std::move(copy));
    }
    if (usable) ui.tooltip(GL_HELP);
    if (gl.kind == machines::GlSupport::Kind::Pending)
        ui.text("⏳  Checking whether 3D acceleration works on this host…", {.color = theme::MUTED});
    else if (gl.kind == machines::GlSupport::Kind::Unusable) {
        ui.text("⚠  Switched off in this version — hover for why", {.color = theme::AMBER});
        ui.tooltip(gl.reason);
    }
    if (config_error) ui.text(*config_error, {.color = theme::RED, .wrap = true});
    // Trimming serves only to test for content: notes made of blanks show no heading, and other
    // notes are drawn exactly as written.
    if (!common::trim(p.notes).empty()) {
        ui.gap(6);
        ui.text("Notes", {.color = theme::MUTED});
        ui.text(p.notes, {.color = theme::MUTED, .wrap = true});
    }
    ui.end_frame();
}

// Sets `chosen` only when an entry is clicked and otherwise leaves it alone. The profile is used
// just to mark the current model and to decide whether "host" may be offered.
void VandryApp::ui_cpu_picker(Ui& ui, const vm_profile::VmProfile& p, std::optional<std::string>& chosen) {
    ui.begin_frame("cpu_picker", CARD);
    ui.text("qemu64 / host are the two extremes; everything else emulates a specific generation:",
            {.color = theme::MUTED, .wrap = true});
    // "host" hands the guest the real processor, which only the hypervisor can do.
    const auto no_host = machines::host_cpu_missing_reason(p.acceleration, hypervisor);
    // The "##extreme" suffix keeps these two entries distinct from entries of the same name in the
    // list below.
    if (ui.selectable("qemu64##extreme", p.cpu_model == "qemu64")) chosen = "qemu64";
    if (!no_host) {
        ui.same_line();
        if (ui.selectable("host##extreme", p.cpu_model == "host")) chosen = "host";
    } else {
        ui.text(host_cpu_missing_text(*no_host, hypervisor), {.color = theme::AMBER, .wrap = true});
    }
    ui.gap(4);
    // The filter text lives in a member, so it is still there on the next frame and when the
    // picker is opened again.
    ui.text_input("cpu_filter", cpu_filter, "filter (e.g. \"EPYC\", \"Broadwell\")...", 0);
    ui.gap(4);
    auto shown = filter_cpu_models(cpu_models, cpu_filter);
    // The model list can itself contain "host"; without this it could still be picked there after
    // being withheld above. Only the exact name is removed.
    if (no_host) std::erase(shown, std::string("host"));
    // The height follows the number of matches up to a cap: 5 models give 22 × 5 + 4 = 114, while
    // 11 would give 246 and are held to 240, with the rest reached by scrolling.
    ui.begin_scroll("cpu_models", std::min(240.0f, 22.0f * static_cast<float>(shown.size()) + 4));
    for (const auto& m : shown)
        if (ui.selectable(m, p.cpu_model == m)) chosen = m;
    ui.end_scroll();
    ui.end_frame();
    // Any click on a model closes the picker, even one on the model already set.
    if (chosen) cpu_picker_open = false;
}

}  // namespace app
