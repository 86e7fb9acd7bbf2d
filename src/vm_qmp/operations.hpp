// One awaitable operation per thing the program asks of a running QEMU. Each opens its own
// monitor connection on the blocking pool, performs one exchange and closes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tasks/task.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace vm_qmp {

using Path = std::filesystem::path;

tasks::Task<bool> is_reachable(Path socket);
tasks::Task<common::Result<std::string>> query_status(Path socket);
tasks::Task<common::Result<void>> system_powerdown(Path socket);
tasks::Task<common::Result<void>> quit(Path socket);
tasks::Task<common::Result<void>> set_spice_ticket(Path socket, std::string password, std::uint32_t lifetime_seconds);
tasks::Task<common::Result<void>> wake_display(Path socket);
// How many SPICE clients are connected now: the main channels "query-spice" lists.
tasks::Task<common::Result<std::size_t>> spice_clients(Path socket);
// Whether the guest listens for the ACPI power button now: false for a guest without ACPI support
// running (no operating system, a firmware screen), which will never answer system_powerdown.
tasks::Task<common::Result<bool>> power_button_armed(Path socket);
// Lets paused guest CPUs run again ("cont").
tasks::Task<common::Result<void>> resume(Path socket);
// The guest's base memory in bytes ("query-memory-size-summary").
tasks::Task<common::Result<std::uint64_t>> guest_memory(Path socket);
tasks::Task<common::Result<void>> savevm(Path socket, std::string name);
tasks::Task<common::Result<std::string>> loadvm(Path socket, std::string name);
// Makes QEMU hand SPICE the whole screen again. After loadvm the SPICE server holds only what the
// guest redraws, and a viewer connecting later is sent the same part; a change of the display
// surface's size makes QEMU send a whole new surface. With the guest paused for a moment, the VGA
// mode is narrowed by one character cell (the VBE width when VBE is on, the 8/9-dot clock of a
// text mode otherwise) and put back exactly; then the guest runs on. A guest that is not running
// is left alone.
tasks::Task<common::Result<void>> redraw_display(Path socket);
tasks::Task<common::Result<void>> delvm(Path socket, std::string name);
// Deletes, from the disk QEMU has open at image, the one checkpoint carrying both this ID and this
// name; delvm can reach only the first checkpoint of a name.
tasks::Task<common::Result<void>> delete_snapshot_exactly(Path socket, Path image, std::string id,
                                                            std::string name);

// A knock on the monitor: Answered when it greets and negotiates, Busy when it takes the
// connection but stays silent past the time-out, Unreachable when there is nothing to connect to.
tasks::Task<Reach> probe(Path socket);

// system_powerdown and quit as the shut-down sends them: with how far the exchange came.
struct Sent {
    common::Result<void> result;
    Reach reach = Reach::Unreachable;
};
tasks::Task<Sent> send_powerdown(Path socket);
tasks::Task<Sent> send_quit(Path socket);

// A live backup: QEMU copies the disk it has open at `image` into `target`, an existing qcow2 file
// of the disk's size, as the disk stood when the job started, while the guest goes on writing.
struct BackupJob {
    std::string job_id;  // QEMU's name for the job
    std::string node;    // QEMU's name for the opened target
    Path image;
    Path target;
    std::uint64_t speed = 0;                // bytes per second; 0: as fast as it goes
    std::optional<int> target_write_errno;  // tests only: writes to the target fail with this errno
};
// Opens the target in QEMU and starts the job (errors on the target end the job; they never touch
// the guest). When the job cannot start, the target is closed again.
tasks::Task<common::Result<void>> start_backup(Path socket, BackupJob job);

// One job as query-jobs reports it.
struct JobInfo {
    std::string status;  // "running", ... "concluded"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;  // a concluded job that failed or was cancelled: why
};
// The job of that id, or none when QEMU has no such job; with how far the exchange came.
struct JobQuery {
    common::Result<std::optional<JobInfo>> result;
    Reach reach = Reach::Unreachable;
};
tasks::Task<JobQuery> query_job(Path socket, std::string job_id);
tasks::Task<common::Result<void>> cancel_job(Path socket, std::string job_id);
// The ids of every job QEMU lists whose id starts with the prefix.
tasks::Task<common::Result<std::vector<std::string>>> job_ids(Path socket, std::string prefix);
// Dismisses the concluded job (if it is still listed) and closes the target, which flushes it.
tasks::Task<common::Result<void>> end_backup(Path socket, std::string job_id, std::string node);

}  // namespace vm_qmp
