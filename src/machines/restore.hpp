// "Restore from Backup…": a machine's backups, found by their file names, and the restore that
// never loses the current disk on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "machines/disk_tool.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// One backup file: "{machine}-{unix seconds}.qcow2", or "-{n}" after the seconds (n from 2) for a
// later backup made in the same second.
struct BackupFile {
    std::filesystem::path path;
    std::int64_t seconds = 0;
    int number = 1;
    bool operator==(const BackupFile&) const = default;
};

// The seconds and the number when `file_name` is a backup of `machine`, else none.
std::optional<BackupFile> parse_backup_name(std::string_view file_name, std::string_view machine);

// The machine's backups in `dir`, newest first. A file that is also a backup name of one of
// `other_machines` with a longer name (web-2's backups against web) is left to that machine.
std::vector<BackupFile> backup_files(const std::filesystem::path& dir, const std::string& machine,
                                     const std::vector<std::string>& other_machines);

// The UEFI variable store saved beside the backup ("{backup stem}.vars.qcow2"), when it holds one.
std::optional<std::filesystem::path> backup_store_of(const std::filesystem::path& backup);

struct BackupEntry {
    BackupFile file;
    common::Result<DiskInfo> info = common::err("not read yet");
    std::optional<std::filesystem::path> store;  // the UEFI variable store saved with it, if any
};

// The backups of the machine with their sizes from qemu-img, newest first.
tasks::Task<std::vector<BackupEntry>> list_backups(std::string machine, std::vector<std::string> other_machines);
tasks::Receiver<std::vector<BackupEntry>> spawn_backup_list(std::string machine,
                                                            std::vector<std::string> other_machines);

// The job body: copies the backup to a temporary beside the disk, keeps the old disk until the copy
// is complete and passes `qemu-img check`, then puts the copy in the disk's place and moves the old
// disk to the trash. Any failure before the swap leaves the disk as it was and no temporary. A
// backup with a UEFI variable store beside it restores the store the same way, both copies made
// and checked before either is swapped; a backup without one keeps the machine's current store.
tasks::Task<common::Outcome> restore_backup(vm_profile::VmProfile p, std::filesystem::path backup,
                                            std::vector<jobs::Job> before, jobs::ControlPtr control);

// Records and runs the cancellable "Restore disk" job (kind Restore, the machine's name as target).
std::uint64_t start_restore_job(vm_profile::VmProfile p, std::filesystem::path backup);

}  // namespace machines
