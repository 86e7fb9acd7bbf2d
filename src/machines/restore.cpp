/*
 * Finds a machine's qcow2 backups by file name and puts a chosen one in the disk's place. A
 * listing parses the names in the backups folder, then asks for each image's details one at a
 * time. A restore runs as a job on a blocking thread: it refuses unsuitable input first, makes
 * checked copies beside their targets while the current disk is held, releases the hold, and then
 * swaps by renaming. The machine's status is read before the copying and again just before the
 * swap, since a machine can start in between. Files are replaced only by finished copies.
 */
#include "machines/restore.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "machines/image_examination.hpp"
#include "machines/lifecycle.hpp"
#include "machines/qemu_args.hpp"
#include "machines/registry.hpp"
#include "platform/copy.hpp"
#include "platform/file_lock.hpp"
#include "platform/new_file.hpp"
#include "platform/process.hpp"
#include "platform/secure_files.hpp"
#include "platform/trash.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_profile/store.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

namespace fs = std::filesystem;

constexpr const char* MUST_BE_STOPPED = "VM must be fully stopped before restoring its disk";
// As many as the backup names of one second can reach.
constexpr int MAX_NUMBER = 1000;
// Bounds the search for a free name, so a folder full of left-over names ends in an error instead
// of an endless loop.
constexpr int MAX_SIDE_NAMES = 1000;

// Accepts plain decimal digits only: no sign, no spaces, not empty. The limit of 18 characters
// keeps the sum from overflowing, as the largest such number, 999999999999999999, still fits in 64
// signed bits.
std::optional<std::int64_t> digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A clock set before 1970 gives 0, so the stamp in a file name never carries a minus sign.
std::int64_t unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, s.count());
}

// The first of the names beside the disk that nothing has, claimed as an owner-only file when
// `claim`. `name_for` gives the n-th name to try.
common::Result<fs::path> free_name_beside(const fs::path& disk, const std::function<std::string(int)>& name_for,
                                          bool claim) {
    for (int n = 1; n <= MAX_SIDE_NAMES; ++n) {
        auto candidate = disk.parent_path() / common::path_from_utf8(name_for(n));
        if (platform::name_taken(candidate)) continue;
        // Without a claim the name is only known to be free at this moment; the caller must use it
        // at once.
        if (!claim) return candidate;
        auto made = platform::create_new_file(candidate);
        if (made) return candidate;
        // If the name is taken now, something else created it after the look above, so the next
        // number is tried. Any other failure, such as a folder that cannot be written, would
        // repeat for each number and is returned at once.
        if (!platform::name_taken(candidate)) return common::err(made.error());
    }
    return common::err(common::fill("every name like {} beside {} is taken", name_for(1), common::path_text(disk)));
}

// Blocks until qemu-img ends. The format is given rather than probed, so a file that is not qcow2
// fails here. Any unsuccessful exit refuses the image, and the tool's own output becomes the
// reason.
common::Result<void> check_image(const fs::path& image) {
    platform::Command cmd;
    cmd.program = tools::path(tools::Tool::QemuImg);
    cmd.args = {"check", "-q", "-f", "qcow2", common::path_text(image)};
    cmd.die_with_parent = true;
    cmd.out = platform::Stdio::pipe();
    cmd.err = platform::Stdio::pipe();
    auto run = platform::run_capture(cmd);
    if (!run) return common::err(common::fill("could not run qemu-img: {}", run.error()));
    if (run->status.success()) return common::success();
    auto text = common::trimmed(common::utf8_lossy(run->err + run->out));
    return common::err(text.empty() ? std::string("qemu-img check failed with no error output") : text);
}

// Copies the backup onto a claimed temporary beside the disk and checks it; the temporary's path.
common::Result<fs::path> restored_copy(const fs::path& backup, const fs::path& disk, const jobs::ControlPtr& control) {
    // For web.qcow2 the first name tried is ".web.qcow2.restoring-1". Being in the disk's own
    // folder lets the later swap be a plain rename instead of a second copy.
    auto temporary = [&](int n) { return common::fill(".{}.restoring-{}", common::path_text(disk.filename()), n); };
    auto claim = free_name_beside(disk, temporary, true);
    if (!claim) return common::err(common::fill("could not create a file beside {}: {}", common::path_text(disk), claim.error()));
    // Taken before the first byte is read, so that the comparison after the copy covers the whole
    // time of copying.
    const auto before = platform::file_signature(backup);
    if (auto copied = platform::copy_file_onto_claim(backup, *claim, copy_progress(control)); !copied) {
        if (platform::is_cancelled_error(copied.error())) return common::err(CANCELLED_COPY);
        return common::err(common::fill("restore copy failed: {} — the disk was left as it was", copied.error()));
    }
    if (!still_same_file(backup, before)) {
        platform::remove_file_quietly(*claim);
        return common::err(common::fill("{} went away while it was copied — the disk was left as it was",
                                        common::path_text(backup)));
    }
    // The copy is checked, not the backup, so damage done while copying is found as well as damage
    // the backup already had.
    if (auto checked = check_image(*claim); !checked) {
        platform::remove_file_quietly(*claim);
        return common::err(common::fill("the restored copy did not pass qemu-img check: {} — the disk was left as it "
                                        "was",
                                        checked.error()));
    }
    return claim;
}

// The complete copy takes the disk's name; the old disk moves aside under a name that says what
// it is, then to the trash. A failed swap puts the old disk back.
common::Outcome swap_in(const fs::path& copy, const fs::path& disk, const fs::path& backup) {
    // Owns the copy from here on: each failure path removes it, so callers clean up only the other
    // files they made.
    std::error_code ec;
    std::optional<fs::path> aside;
    if (platform::name_taken(disk)) {
        const auto stamp = unix_seconds_now();
        // With the stamp 1700000000, web.qcow2 becomes "web-before-restore-1700000000.qcow2", and
        // if that is taken, "web-before-restore-1700000000-2.qcow2". The extension stays last.
        auto old_name = [&](int n) {
            auto base = common::fill("{}-before-restore-{}", common::path_text(disk.stem()), stamp);
            return (n == 1 ? base : common::fill("{}-{}", base, n)) + common::path_text(disk.extension());
        };
        // Not claimed, because the rename below moves the old disk itself to this name and needs
        // no placeholder there.
        auto name = free_name_beside(disk, old_name, false);
        if (!name) {
            platform::remove_file_quietly(copy);
            return common::err(common::fill("{} — the disk was left as it was", name.error()));
        }
        fs::rename(disk, *name, ec);
        if (ec) {
            platform::remove_file_quietly(copy);
            return common::err(common::fill("could not move {} aside: {} — the disk was left as it was", common::path_text(disk),
                                            ec.message()));
        }
        aside = *name;
    }
    // Between the two renames nothing has the disk's name, which is why the copy had to be
    // complete and checked beforehand.
    fs::rename(copy, disk, ec);
    if (ec) {
        // The way back gets its own error code, so the message below still tells why the swap
        // failed.
        std::error_code back;
        if (aside) fs::rename(*aside, disk, back);
        platform::remove_file_quietly(copy);
        return common::err(common::fill("could not put the restored copy in place: {} — the disk was left as it was",
                                        ec.message()));
    }
    const auto done = common::fill("Restored {} from {}", common::path_text(disk), common::path_text(backup.filename()));
    if (!aside) return done;
    // The new disk is already in place, so a trash failure does not fail the restore; the message
    // says where the old disk stayed.
    if (auto trashed = platform::move_to_trash(*aside); !trashed)
        return common::fill("{}; the previous disk could not go to the trash ({}) and was kept as {}", done,
                            trashed.error(), common::path_text(*aside));
    return common::fill("{}; the previous disk is in the trash", done);
}

// A backup is restored only when it stands alone and names no other file.
std::optional<std::string> backup_refusal(const fs::path& backup) {
    auto report = examine_image(backup, false);
    if (!report) return common::fill("{} — the disk was left as it was", report.error());
    if (!report->standalone())
        return common::fill("{}; a backup must stand alone — the disk was left as it was", overlay_reason(*report));
    return std::nullopt;
}

// The order matters: refusals that need no copying come first, then both copies, then the swaps.
// Until the first swap, an early return only has to remove the temporaries made so far.
common::Outcome restore_now(const vm_profile::VmProfile& p, const fs::path& backup,
                            const std::vector<jobs::Job>& before, const jobs::ControlPtr& control) {
    if (auto why = unsafe_name_reason(p.name)) return common::err(*why);
    if (auto busy = machine_busy_reason(p.name, before))
        return common::err(common::fill("{} — the disk was left as it was", *busy));
    const auto dir = vm_profile::vm_dir() / "backups";
    std::error_code ec;
    // The folder is compared as a path, without resolving links, and symlink_status does not
    // follow one either, so a symbolic link with a fitting name is refused.
    if (backup.parent_path() != dir || !parse_backup_name(common::path_text(backup.filename()), p.name) ||
        fs::symlink_status(backup, ec).type() != fs::file_type::regular)
        return common::err(common::fill("{} is not a backup of {} in {}", common::path_text(backup), p.name, common::path_text(dir)));
    // A missing disk is no obstacle, since a restore may bring it back; only something present
    // that is not a regular file is refused.
    if (auto why = not_regular_reason(p.qcow2_path); why && platform::name_taken(p.qcow2_path))
        return common::err(common::fill("{} — the disk was left as it was", *why));
    if (auto owned = machine_file_reason(p.qcow2_path, p.name, vm_profile::list()))
        return common::err(common::fill("{} — the disk was left as it was", *owned));
    if (auto why = backup_refusal(backup)) return common::err(*why);
    // The store's image is examined now too, so an unsuitable one is refused before the long disk
    // copy starts.
    if (auto store = backup_store_of(backup))
        if (auto why = backup_refusal(*store)) return common::err(*why);
    // While the disk is held no QEMU can open it for writing; a machine started meanwhile fails
    // on the lock instead of running on a disk that is about to be replaced.
    std::optional<platform::ReadHold> hold;
    if (platform::name_taken(p.qcow2_path)) {
        auto held = platform::ReadHold::acquire(p.qcow2_path);
        if (!held) return common::err(common::fill("could not hold {}: {}", common::path_text(p.qcow2_path), held.error()));
        hold.emplace(std::move(*held));
    }
    // Read after the hold is taken, to catch a machine that became active since the first checks.
    if (current_status(p.name).is_active()) return common::err(MUST_BE_STOPPED);
    auto copy = restored_copy(backup, p.qcow2_path, control);
    if (!copy) return common::err(copy.error());
    // The store is made ready the same way before either file is swapped, so a store that fails
    // leaves both as they were.
    const auto store = vm_profile::firmware_vars_path(p);
    const auto backup_store = backup_store_of(backup);
    std::optional<fs::path> store_copy;
    if (backup_store) {
        auto made = restored_copy(*backup_store, store, control);
        if (!made) {
            platform::remove_file_quietly(*copy);
            return common::err(common::fill("{} (the UEFI variable store {})", made.error(), common::path_text(*backup_store)));
        }
        store_copy = *made;
    }
    // Windows cannot rename a file that is held open; the status is looked at once more instead.
    hold.reset();
    if (current_status(p.name).is_active()) {
        platform::remove_file_quietly(*copy);
        if (store_copy) platform::remove_file_quietly(*store_copy);
        return common::err(MUST_BE_STOPPED);
    }
    auto disk_done = swap_in(*copy, p.qcow2_path, backup);
    if (!disk_done) {
        // The disk swap has removed its own copy; the store's copy is still this function's to
        // remove.
        if (store_copy) platform::remove_file_quietly(*store_copy);
        return disk_done;
    }
    if (store_copy) {
        auto store_done = swap_in(*store_copy, store, *backup_store);
        // The disk is already restored here, so the outcome stays a success whose text reports
        // that the store was not.
        if (!store_done)
            return common::fill("{}; but the UEFI variable store was not restored: {}", *disk_done, store_done.error());
        return common::fill("{}; {}", *disk_done, *store_done);
    }
    if (vm_profile::is_uefi(p.firmware))
        return common::fill("{}; the backup holds no UEFI variable store, so the current one was kept", *disk_done);
    return disk_done;
}

tasks::Task<void> send_backup_list(std::string machine, std::vector<std::string> others,
                                   tasks::Sender<std::vector<BackupEntry>> tx) {
    auto task = list_backups(std::move(machine), std::move(others));
    tx.send(co_await std::move(task));
}

}  // namespace

// A missing store and a symbolic link both give none, because only a regular file itself counts.
std::optional<fs::path> backup_store_of(const fs::path& backup) {
    auto store = vm_profile::vars_beside(backup);
    std::error_code ec;
    if (fs::symlink_status(store, ec).type() != fs::file_type::regular) return std::nullopt;
    return store;
}

// For machine web, "web-1700000000-3.qcow2" gives seconds 1700000000 and number 3.
// "web-2-1700000000.qcow2" would give seconds 2 and number 1700000000, which is over the limit, so
// it is refused.
std::optional<BackupFile> parse_backup_name(std::string_view file_name, std::string_view machine) {
    constexpr std::string_view ext = ".qcow2";
    if (machine.empty() || !file_name.starts_with(machine) || !file_name.ends_with(ext)) return std::nullopt;
    auto rest = file_name.substr(machine.size());
    // At least one character must remain before the extension, which also keeps the length
    // computed below from wrapping around.
    if (rest.size() <= ext.size() || rest.front() != '-') return std::nullopt;
    rest = rest.substr(1, rest.size() - 1 - ext.size());
    auto dash = rest.find('-');
    auto seconds = digits(rest.substr(0, dash));
    if (!seconds) return std::nullopt;
    if (dash == std::string_view::npos) return BackupFile{{}, *seconds, 1};
    auto number = digits(rest.substr(dash + 1));
    // The first backup of a second carries no number, so "-0" and "-1" are not accepted as other
    // spellings of it.
    if (!number || *number < 2 || *number > MAX_NUMBER) return std::nullopt;
    return BackupFile{{}, *seconds, static_cast<int>(*number)};
}

std::vector<BackupFile> backup_files(const fs::path& dir, const std::string& machine,
                                     const std::vector<std::string>& other_machines) {
    std::vector<BackupFile> out;
    std::error_code ec;
    // A folder that is missing or cannot be read gives an empty list, not an error; a failure
    // midway keeps what was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = common::path_text(it->path().filename());
        auto parsed = parse_backup_name(name, machine);
        if (!parsed) continue;
        // Some names fit two machines: "web-1700000000-2.qcow2" is number 2 of web, but also a
        // backup of a machine called "web-1700000000" with seconds 2. The longer name wins.
        bool theirs = std::any_of(other_machines.begin(), other_machines.end(), [&](const std::string& o) {
            return o.size() > machine.size() && parse_backup_name(name, o).has_value();
        });
        if (theirs) continue;
        parsed->path = it->path();
        out.push_back(std::move(*parsed));
    }
    std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.number > b.number;
    });
    return out;
}

tasks::Task<std::vector<BackupEntry>> list_backups(std::string machine, std::vector<std::string> other_machines) {
    std::vector<BackupEntry> out;
    for (auto& f : backup_files(vm_profile::vm_dir() / "backups", machine, other_machines)) {
        // disk_info takes a profile, so the backup's path is put into an otherwise default one. If
        // reading fails, the entry stays in the list with the error as its info.
        vm_profile::VmProfile image;
        image.qcow2_path = f.path;
        auto task = disk_info(std::move(image));
        auto info = co_await std::move(task);
        // Looked up before the file record is moved into the entry, which would leave its path
        // unusable.
        auto store = backup_store_of(f.path);
        out.push_back({std::move(f), std::move(info), std::move(store)});
    }
    co_return out;
}

tasks::Receiver<std::vector<BackupEntry>> spawn_backup_list(std::string machine,
                                                            std::vector<std::string> other_machines) {
    auto [tx, rx] = tasks::oneshot<std::vector<BackupEntry>>();
    tasks::spawn(send_backup_list(std::move(machine), std::move(other_machines), std::move(tx)));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
}

tasks::Task<common::Outcome> restore_backup(vm_profile::VmProfile p, fs::path backup, std::vector<jobs::Job> before,
                                            jobs::ControlPtr control) {
    // The work runs on another thread and takes its inputs by value; the control is shared, so a
    // cancel of the job reaches the copy.
    auto work = [p = std::move(p), backup = std::move(backup), before = std::move(before), control] {
        return restore_now(p, backup, before, control);
    };
    auto task = tasks::run_blocking(std::move(work));
    auto done = co_await std::move(task);
    // This is a failure to run the work at all; a refusal or failed restore is inside the result
    // returned below.
    if (!done) co_return common::err(common::fill("restore failed: {}", done.error()));
    co_return std::move(*done);
}

std::uint64_t start_restore_job(vm_profile::VmProfile p, fs::path backup) {
    auto control = std::make_shared<jobs::Control>(true);
    auto target = p.name;
    // Taken before this job is recorded, so the busy check does not find the restore itself and
    // refuse it.
    auto before = jobs::snapshot();
    return jobs::run(jobs::JobKind::Restore, std::move(target), "Restore disk",
                     restore_backup(std::move(p), std::move(backup), std::move(before), control), control);
}

}  // namespace machines
