// The decisions of the lifecycle pages (hardware card, clone, delete, restore, existing disk) as
// small pure functions, beside those of present.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/present.hpp"
#include "jobs/jobs.hpp"
#include "machines/import_disk.hpp"
#include "machines/registry.hpp"
#include "machines/restore.hpp"
#include "vm_profile/profile.hpp"

namespace app {

// The most processors a machine may have: the host's hardware threads (at least 1).
std::uint32_t host_cpu_limit();

inline constexpr std::uint32_t MIN_RAM_MB = 512, RAM_STEP_MB = 512;
inline constexpr std::uint32_t MIN_DISK_GB = 4, MAX_DISK_GB = 2048;
// The most RAM a field takes: 64 GiB, or the host's memory when it has more.
std::uint32_t ram_limit_mb();
// Said beside a RAM size above what the host has (`host_bytes`, 0 when not known yet).
std::optional<std::string> ram_warning(std::uint32_t ram_mb, std::uint64_t host_bytes);

// The rail's lifecycle buttons. Clone and delete for a stopped or failed machine; restore for a
// stopped one only.
struct LifecycleRail {
    RailButton clone, remove, restore;
};
LifecycleRail lifecycle_rail(const machines::VmStatus& s);

// A clone, restore or delete of the machine on its way: it cannot be started or backed up meanwhile.
bool lifecycle_job_running(const std::vector<jobs::Job>& all, const std::string& name);
RailModel with_lifecycle_job(RailModel m, bool running);

// The first other machine that forwards this UDP port, or none.
std::optional<std::string> udp_port_user(const std::vector<vm_profile::VmProfile>& profiles, const std::string& name,
                                         std::uint16_t port);

// The ports after "Add" with the create form's rules (a text that is no port changes nothing, a
// port already there only empties the field), and a port another machine forwards is refused with
// the message shown. `text` is emptied when the field's text was taken.
struct PortAdd {
    std::vector<std::uint16_t> ports;
    bool changed = false;
    std::optional<std::string> error;
};
PortAdd add_forwarded_port(const std::vector<vm_profile::VmProfile>& profiles, const vm_profile::VmProfile& p,
                           std::string& text);

// The name first offered for a clone: "{name}-clone", then "-clone-2" and on while those are taken.
// Why the machine's SPICE (`spice`) or SSH host port cannot become `port`: another machine's
// console or TCP forward, or one of its own other ports; none when it can. (Whether the system lets
// QEMU open it is seen at the start, as it may change meanwhile.)
std::optional<std::string> console_port_problem(const std::vector<vm_profile::VmProfile>& profiles,
                                                const vm_profile::VmProfile& p, std::uint16_t port, bool spice);

inline constexpr const char* BACKUPS_LABEL = "▤  Backups…";
// The question before a backup goes to the trash: which one, and what goes with it.
std::vector<std::string> backup_trash_question(const machines::BackupEntry& e);

std::string default_clone_name(const std::string& name);

// The size a disk takes on the host as the dialogs show it ("1.5 GB"), from the capacity look-up.
std::string host_size_text(const DiskInfoResult* entry);

// A backup's row in the restore list: its date, its size on the host and its file name.
std::string backup_row_text(const machines::BackupEntry& e);
// The restore confirmation, line by line.
std::vector<std::string> restore_confirmation(const vm_profile::VmProfile& p, const machines::BackupEntry& e);

// What the create form says of the existing disk chosen: its format and size and what happens to it.
std::string existing_disk_text(const machines::SourceImage& s);
// The same for an overlay, once the user chose to flatten it.
std::string flattened_disk_text(const machines::ImageReport& r);

}  // namespace app
