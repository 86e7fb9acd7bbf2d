/*
 * Turns machine profiles, backup entries, job lists and disk reports into the wording, limits and
 * yes-or-no decisions that the lifecycle dialogs and the hardware card show. The functions draw
 * nothing and keep no state between calls: a caller passes in what it knows and gets back text
 * lines, an enabled flag or an optional message, where an empty optional means there is nothing to
 * object to. The port checks take the whole profile list as well as the machine being edited, and
 * tell the two apart by name. Apart from the port field's text, which add_forwarded_port may
 * empty, arguments are left as they were.
 */
#include "app/lifecycle_present.hpp"

#include <algorithm>
#include <thread>

#include "common/text.hpp"
#include "machines/disk_tool.hpp"
#include "machines/stats.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace app {

using Kind = machines::VmStatus::Kind;

// hardware_concurrency() may return 0 when the count cannot be determined, so the floor of 1 keeps
// the limit usable.
std::uint32_t host_cpu_limit() { return std::max(1u, std::thread::hardware_concurrency()); }

std::uint32_t ram_limit_mb() {
    // Bytes shifted right by 20 give MiB, the unit of the profile's RAM field.
    const auto host_mb = machines::host_ram().second >> 20;
    // A 32 GiB host gives 32768 and is raised to 65536; a 128 GiB host gives 131072 and keeps it.
    // The upper bound of 4194304 also guarantees that the cast to 32 bits loses nothing.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(host_mb, 65536, 1u << 22));
}

std::optional<std::string> ram_warning(std::uint32_t ram_mb, std::uint64_t host_bytes) {
    // The size is widened before the shift because 4096 MB is already 2^32 bytes and would wrap to
    // 0 in 32 bits. A size exactly equal to the host's memory gives no warning.
    if (host_bytes == 0 || (std::uint64_t{ram_mb} << 20) <= host_bytes) return std::nullopt;
    return common::fill("⚠  More than the {} this computer has: QEMU may fail to start the machine, or the host may "
                        "slow to a crawl swapping.",
                        machines::format_bytes_short(host_bytes));
}

LifecycleRail lifecycle_rail(const machines::VmStatus& s) {
    const bool idle = s.kind == Kind::Stopped || s.kind == Kind::Failed;
    return {{"Clone Machine…", idle}, {"Delete Machine…", idle}, {"Restore from Backup…", idle}};
}

// Only jobs in the Running state count, and the target must equal the name exactly; a finished or
// failed job no longer holds the machine back.
bool lifecycle_job_running(const std::vector<jobs::Job>& all, const std::string& name) {
    return std::any_of(all.begin(), all.end(), [&](const jobs::Job& j) {
        bool kind = j.kind == jobs::JobKind::Clone || j.kind == jobs::JobKind::Restore || j.kind == jobs::JobKind::Delete;
        return kind && j.state == jobs::JobState::Running && j.target == name;
    });
}

RailModel with_lifecycle_job(RailModel m, bool running) {
    if (!running) return m;
    // The power button is recognised by its label, so this string must match the one the rail
    // model is built with, both spaces included. With another label the button keeps its state,
    // while backup is switched off either way.
    if (m.power.label == "▶  Start") m.power.enabled = false;
    m.backup.enabled = false;
    return m;
}

// Profiles are searched in list order and the first match is named. The machine itself is skipped
// by name, so a port it already forwards is not reported as a clash with itself.
std::optional<std::string> udp_port_user(const std::vector<vm_profile::VmProfile>& profiles, const std::string& name,
                                         std::uint16_t port) {
    for (const auto& o : profiles)
        if (o.name != name && std::find(o.extra_udp_hostfwds.begin(), o.extra_udp_hostfwds.end(), port) !=
                                  o.extra_udp_hostfwds.end())
            return o.name;
    return std::nullopt;
}

PortAdd add_forwarded_port(const std::vector<vm_profile::VmProfile>& profiles, const vm_profile::VmProfile& p,
                           std::string& text) {
    // The result starts as the machine's present ports, so each early return below hands back an
    // unchanged list.
    PortAdd out{p.extra_udp_hostfwds, false, std::nullopt};
    // What the create form says of a port that is not one, the card says too.
    auto port = read_port(text);
    if (!port) {
        // A blank field gives neither an error nor a change. Other text that is not a port gets
        // read_port's message and stays in the field to be corrected.
        if (!common::trim(text).empty()) out.error = port.error();
        return out;
    }
    // Checked before adding, so a port taken by another machine never enters the list; the text
    // stays in the field here too.
    if (auto user = udp_port_user(profiles, p.name, *port)) {
        out.error = common::fill("UDP port {} is already forwarded to {}", *port, *user);
        return out;
    }
    const auto before = out.ports.size();
    add_port(out.ports, *port);
    // Comparing sizes tells a new port from one already there: going from two ports to three sets
    // changed, staying at two does not. The field is emptied in both cases.
    out.changed = out.ports.size() != before;
    text.clear();
    return out;
}

// Tries the machine's own ports first, then the other profiles in list order, and returns the
// first clash. For example, moving SPICE from 5930 to 2222 while this machine's SSH port is 2222
// gives "Port 2222 is already this machine's SSH port — the SPICE port stays 5930." UDP forwards
// are not compared, as both consoles use TCP.
std::optional<std::string> console_port_problem(const std::vector<vm_profile::VmProfile>& profiles,
                                                const vm_profile::VmProfile& p, std::uint16_t port, bool spice) {
    const char* role = spice ? "SPICE" : "SSH";
    const auto kept = spice ? p.spice_port : p.ssh_host_port;
    auto refused = [&](std::string why) {
        return common::fill("Port {} {} — the {} port stays {}.", port, why, role, kept);
    };
    // Compares with the other console port, not the one being changed, so entering the current
    // port again is not refused by this test.
    if (port == (spice ? p.ssh_host_port : p.spice_port))
        return refused(common::fill("is already this machine's {} port", spice ? "SSH" : "SPICE"));
    for (const auto& list : {p.extra_tcp_hostfwds, p.local_tcp_hostfwds})
        if (std::find(list.begin(), list.end(), port) != list.end())
            return refused("is already a TCP forward of this machine");
    for (const auto& o : profiles) {
        // The machine's own ports were dealt with above; without this skip its unchanged console
        // port would be reported as a clash with itself.
        if (o.name == p.name) continue;
        if (o.spice_port == port) return refused(common::fill("is the SPICE port of {}", o.name));
        if (o.ssh_host_port == port) return refused(common::fill("is the SSH port of {}", o.name));
        for (const auto& list : {o.extra_tcp_hostfwds, o.local_tcp_hostfwds})
            if (std::find(list.begin(), list.end(), port) != list.end())
                return refused(common::fill("is a TCP forward of {}", o.name));
    }
    return std::nullopt;
}

std::string default_clone_name(const std::string& name) {
    std::string candidate = name + "-clone";
    for (int n = 2; !vm_profile::is_valid_name(candidate) && n < 100; ++n) candidate = common::fill("{}-clone-{}", name, n);
    return candidate;
}

std::string host_size_text(const DiskInfoResult* entry) {
    // Covers both a look-up that has not answered (null) and one that failed, without telling them
    // apart.
    if (!entry || !*entry) return "size unknown";
    return machines::format_bytes_short(entry->value().actual_size);
}

std::string backup_row_text(const machines::BackupEntry& e) {
    // A backup whose image information is missing still gets a row, so it can be listed and chosen
    // without a known size.
    const auto size = e.info ? machines::format_bytes_short(e.info->actual_size) : std::string("size unknown");
    return common::fill("{}   {}   {}{}", machines::format_epoch_utc(e.file.seconds), size,
                        common::path_text(e.file.path.filename()), e.store ? "   with UEFI variable store" : "");
}

std::vector<std::string> backup_trash_question(const machines::BackupEntry& e) {
    const auto size = e.info ? machines::format_bytes_short(e.info->actual_size) : std::string("size unknown");
    std::vector<std::string> lines{
        common::fill("Move the backup of {} ({}, {}) to the trash?", machines::format_epoch_utc(e.file.seconds),
                     common::path_text(e.file.path.filename()), size),
        "It can no longer be restored from here; until the trash is emptied it can be put back from there."};
    // The extra line appears only when the backup has a variable store, so the question names each
    // file that will be moved.
    if (e.store)
        lines.push_back(common::fill("Its UEFI variable store {} goes to the trash with it.",
                                     common::path_text(e.store->filename())));
    return lines;
}

std::vector<std::string> restore_confirmation(const vm_profile::VmProfile& p, const machines::BackupEntry& e) {
    std::vector<std::string> lines{
        common::fill("Restore {} from the backup of {} ({})?", p.name, machines::format_epoch_utc(e.file.seconds),
                     common::path_text(e.file.path.filename())),
        common::fill("The disk image {} is replaced with the backup's content. The backup is copied beside it and "
                     "checked first; only then does the current disk go to the trash, so it is never lost if the "
                     "restore fails half-way.",
                     common::path_text(p.qcow2_path)),
        "The checkpoints on the current disk go to the trash with it; the machine then has the checkpoints the "
        "backup holds, if any.",
        "The backup itself stays in the backups folder.",
    };
    // Backups hold no TPM state: what was sealed to the TPM since the backup stays sealed to it.
    if (p.firmware == vm_profile::Firmware::UefiSecure)
        lines.push_back(common::fill("The TPM state {} is not restored: the machine keeps its current TPM, so keys "
                                     "its guest sealed to the TPM after this backup was made stay as they are now.",
                                     common::path_text(vm_profile::tpm_state_path(p))));
    // Worked out ahead of the branch because both the replaced and the kept wording name the
    // machine's current store.
    const auto store = common::path_text(vm_profile::firmware_vars_path(p));
    // The backup's contents decide first and the firmware second. A store in the backup is
    // announced as replacing the current one; without one, a UEFI machine is told that its store
    // is kept, and a machine with other firmware gets no line about it.
    if (e.store)
        lines.push_back(common::fill("The backup holds a UEFI variable store ({}): the UEFI variable store {} is "
                                     "replaced with it the same way.",
                                     common::path_text(e.store->filename()), store));
    else if (vm_profile::is_uefi(p.firmware))
        lines.push_back(common::fill("The backup holds no UEFI variable store: only the disk is restored, and the "
                                     "current UEFI variable store {} is kept.",
                                     store));
    return lines;
}

std::string existing_disk_text(const machines::SourceImage& s) {
    const auto size = machines::format_bytes_short(s.virtual_size);
    // used_in_place decides whether the user's own file becomes the disk or is only read for a
    // conversion, so this wording has to follow the same test as the import itself.
    if (machines::used_in_place(s.format))
        return common::fill("qcow2, {} virtual — becomes the machine's disk where it is, instead of a new disk", size);
    return common::fill("{}, {} virtual — converted to a new qcow2 disk in {} instead of a new empty one; the file "
                        "itself is left as it is",
                        s.format, size, common::path_text(vm_profile::vm_dir()));
}

// Describes the top image's format and virtual size, while the count covers only the files beneath
// it: an overlay on one base reads "1 backing file", on a chain of two "2 backing files".
std::string flattened_disk_text(const machines::ImageReport& r) {
    return common::fill("{}, {} virtual, with {} backing file{} — the whole chain is copied into a new standalone "
                        "qcow2 disk in {}; the files themselves are left as they are",
                        r.image.format, machines::format_bytes_short(r.image.virtual_size), r.backing.size(),
                        r.backing.size() > 1 ? "s" : "", common::path_text(vm_profile::vm_dir()));
}

}  // namespace app
