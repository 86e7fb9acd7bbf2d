/*
 * Moves a machine's backup to the trash, and after it the UEFI variable store found for it, if
 * any. The job runs a coroutine that hands the synchronous move to tasks::run_blocking and passes
 * its outcome on. The path is checked before anything moves.
 */
#include "machines/backup_trash.hpp"

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "machines/restore.hpp"
#include "platform/trash.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/locations.hpp"

namespace machines {
namespace fs = std::filesystem;

namespace {

tasks::Task<common::Outcome> trash_backup(std::string machine, fs::path backup) {
    auto work = [machine = std::move(machine), backup = std::move(backup)] { return trash_backup_now(machine, backup); };
    auto task = tasks::run_blocking(std::move(work));
    auto done = co_await std::move(task);
    // An error here means the blocking call itself gave no outcome; a refused or failed move
    // arrives inside *done and is passed on below.
    if (!done) co_return common::err(common::fill("moving the backup to the trash failed: {}", done.error()));
    co_return std::move(*done);
}

}  // namespace

common::Outcome trash_backup_now(const std::string& machine, const fs::path& backup) {
    const auto dir = vm_profile::vm_dir() / "backups";
    std::error_code ec;
    // The folder is compared as written, so another spelling of the same path is refused.
    // symlink_status does not follow links, so a link is refused even if it leads to a regular
    // file, and so is a missing file; ec keeps it from throwing.
    if (backup.parent_path() != dir || !parse_backup_name(common::path_text(backup.filename()), machine) ||
        fs::symlink_status(backup, ec).type() != fs::file_type::regular)
        return common::err(common::fill("{} is not a backup of {} in {}", common::path_text(backup), machine,
                                        common::path_text(dir)));
    const auto store = backup_store_of(backup);
    // The disk goes first: if it cannot be moved, the store has not been touched and the two stay
    // together.
    if (auto trashed = platform::move_to_trash(backup); !trashed)
        return common::err(common::fill("could not move {} to the trash: {} — it was left where it is",
                                        common::path_text(backup.filename()), trashed.error()));
    // The disk is already in the trash here, so a store that stays behind is told in a success
    // text, not as an error.
    if (store)
        if (auto trashed = platform::move_to_trash(*store); !trashed)
            return common::fill("Moved {} to the trash; its UEFI variable store {} could not follow ({}) and is still "
                                "in the backups folder",
                                common::path_text(backup.filename()), common::path_text(store->filename()),
                                trashed.error());
    return common::fill("Moved {}{} to the trash", common::path_text(backup.filename()),
                        store ? " and its UEFI variable store" : "");
}

std::uint64_t start_backup_trash_job(std::string machine, fs::path backup) {
    // Copied before machine is moved from, since the order in which the call's arguments are
    // evaluated is not fixed.
    auto target = machine;
    return jobs::run(jobs::JobKind::Backup, std::move(target), "Move backup to trash",
                     trash_backup(std::move(machine), std::move(backup)));
}

}  // namespace machines
