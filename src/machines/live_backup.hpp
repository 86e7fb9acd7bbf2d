// Backing up a running machine's disk without stopping it: QEMU itself copies the disk, as it stood
// when the copy began, into a new qcow2 file while the guest goes on writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/copy.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// Told how far a backup is (bytes done of bytes total); returning false asks it to stop. The same
// call as an offline copy's.
using BackupProgress = platform::CopyProgress;

// QEMU copies the disk into a hidden temporary file beside `claim` (the empty file that holds the
// backup's name); the copy takes the claim's place only once QEMU reports the job complete and has
// closed the file. Every ending other than success removes the temporary file and the claim, and
// none of them touches the guest: it keeps running throughout. Internal checkpoints are not copied.
tasks::Task<common::Outcome> back_up_running(vm_profile::VmProfile profile, std::filesystem::path claim,
                                             BackupProgress progress);

// Ends the live backups a QEMU is still running for an earlier run of this program that was closed
// or killed mid-backup: QEMU's job is cancelled and its target closed, so QEMU stops writing a file
// that nobody will finish (the start-up clean-up removes the file). Called when a running machine
// is adopted; a backup of this run is never touched.
tasks::Task<void> end_stray_backups(std::string machine);

// Where a disk's data lies, as the guest sees it (qemu-img map): the stretches that hold data, in
// order, and the disk's whole size. QEMU's copy counts every byte of the disk, holes too, in order;
// the backup counts only the data below where it has come, as an offline copy counts data.
struct DataExtents {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // start, length
    std::uint64_t virtual_size = 0;
    std::uint64_t data_bytes = 0;
    // The data that lies below the offset.
    std::uint64_t data_below(std::uint64_t offset) const;
};
common::Result<DataExtents> parse_data_extents(std::string_view map_json);

// How long the backup waits for a monitor that takes connections but does not answer.
inline constexpr std::chrono::seconds BACKUP_MONITOR_PATIENCE{30};

namespace testing {
// QEMU's copy runs at most this many bytes a second (none: as fast as it goes), and, when
// target_write_errno is set, every write to the backup fails with that errno (QEMU's blkdebug).
struct LiveBackupSeam {
    std::uint64_t speed = 0;
    std::optional<int> target_write_errno;
};
void set_live_backup_seam(LiveBackupSeam seam);
}  // namespace testing

}  // namespace machines
