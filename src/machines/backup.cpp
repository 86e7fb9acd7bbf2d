#include "machines/backup.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "platform/copy.hpp"
#include "platform/file_lock.hpp"
#include "platform/new_file.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "machines/image_examination.hpp"
#include "machines/lifecycle.hpp"
#include "machines/live_backup.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

constexpr const char* MUST_BE_STOPPED = "VM must be fully stopped before backing up its disk";
constexpr const char* MUST_BE_SETTLED = "VM must be running or fully stopped before backing up its disk";

std::int64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : s;
}

// Far more than backups of one machine in one second can need; a bound all the same.
constexpr int MAX_NAMES_PER_SECOND = 1000;

std::filesystem::path backup_name(const std::filesystem::path& dir, const std::string& machine, std::int64_t seconds,
                                  int n) {
    if (n == 1) return dir / common::path_from_utf8(common::fill("{}-{}.qcow2", machine, seconds));
    return dir / common::path_from_utf8(common::fill("{}-{}-{}.qcow2", machine, seconds, n));
}

// The first free name, claimed as an empty owner-only file, so nothing else (a second backup in
// the same second included) can take it while the copy runs. Every name keeps "{machine}-{time}"
// in front, so a machine's backups are still found by that prefix and ordered by time, then by
// the number.
common::Result<std::filesystem::path> claim_backup_name(const std::filesystem::path& dir, const std::string& machine,
                                                        std::int64_t seconds) {
    for (int n = 1; n <= MAX_NAMES_PER_SECOND; ++n) {
        auto file = backup_name(dir, machine, seconds, n);
        auto claimed = platform::create_new_file(file);
        if (claimed) return file;
        if (!platform::name_taken(file)) return common::err(common::fill("backup copy failed: {}", claimed.error()));
    }
    return common::err(common::fill("backup copy failed: every backup name for {} at {} is taken", machine, seconds));
}

// A UEFI machine's variable store goes beside its disk's copy, named after that copy, so the
// backup holds the checkpoints of both.
common::Result<void> copy_vars_store(const std::optional<std::filesystem::path>& vars,
                                     const std::filesystem::path& disk_copy) {
    if (!vars) return common::success();
    auto target = vm_profile::vars_beside(disk_copy);
    if (auto why = not_regular_reason(*vars)) return common::err(common::fill("backup refused: {}", *why));
    if (auto claimed = platform::create_new_file(target); !claimed)
        return common::err(common::fill("backup copy of the UEFI variable store failed: {}", claimed.error()));
    if (auto copied = platform::copy_file_onto_claim(*vars, target); !copied)
        return common::err(common::fill("backup copy of the UEFI variable store failed: {}", copied.error()));
    return common::success();
}

// The copy runs under a read hold on the image: a QEMU started meanwhile cannot open it for
// writing, so the backup can never be torn by a guest writing half-way through.
common::Outcome copy_held(const std::filesystem::path& image, const std::optional<std::filesystem::path>& vars,
                          const std::filesystem::path& dir, std::int64_t seconds, const std::string& machine,
                          const BackupProgress& progress) {
    // A missing image fails on the hold with the system's own message.
    if (auto why = not_regular_reason(image); why && platform::name_taken(image))
        return common::err(common::fill("backup refused: {}", *why));
    auto hold = platform::ReadHold::acquire(image);
    if (!hold) return common::err(common::fill("backup copy failed: {}", hold.error()));
    // Checked again under the hold: a start that slipped in before it would otherwise go unseen.
    if (current_status(machine).is_active()) return common::err(MUST_BE_STOPPED);
    // A backup stands alone: an overlay's is its whole chain flattened into one image, and an
    // image that names files it must not is not copied at all.
    auto report = examine_image(image, true);
    if (!report) return common::err(common::fill("backup refused: {}", report.error()));
    auto target = claim_backup_name(dir, machine, seconds);
    if (!target) return common::err(target.error());
    const bool flatten = !report->standalone();
    auto copied = flatten ? convert_onto_claim(*report, *target, progress)
                          : platform::copy_file_onto_claim(image, *target, progress);
    if (!copied) {
        if (platform::is_cancelled_error(copied.error()) || copied.error() == CANCELLED_COPY)
            return common::err(common::fill("{}: the partial copy was removed", jobs::CANCELLED_TEXT));
        return common::err(common::fill("backup copy failed: {}", copied.error()));
    }
    // A UEFI machine's disk without its store would not boot as it was: no half backup stays.
    if (auto copied = copy_vars_store(vars, *target); !copied) {
        platform::remove_file_quietly(*target);
        return common::err(copied.error());
    }
    if (flatten)
        return common::fill("Backed up to {} — the disk is an overlay, so the backup is its whole chain flattened into "
                            "one standalone image; internal checkpoints are not part of it",
                            common::path_text(*target));
    return common::fill("Backed up to {}", common::path_text(*target));
}

// Built outside the coroutine, so nothing the blocking call owns is a co_await temporary.
std::function<void()> copy_call(std::filesystem::path image, std::optional<std::filesystem::path> vars,
                                std::filesystem::path dir, std::int64_t seconds, std::string machine,
                                BackupProgress progress, std::shared_ptr<std::optional<common::Outcome>> slot) {
    return [=] { slot->emplace(copy_held(image, vars, dir, seconds, machine, progress)); };
}

// The machines whose backup is on its way, in the whole process.
struct Backing {
    std::mutex m;
    std::set<std::string> machines;
};

Backing& backing() {
    static auto* b = new Backing;  // process-wide, never torn down
    return *b;
}

// One machine's place among the backups on their way; given back when the job's body ends, or
// when a body that never ran is dropped.
class BackupClaim {
public:
    static std::optional<BackupClaim> take(const std::string& machine) {
        auto& b = backing();
        std::lock_guard lock(b.m);
        if (!b.machines.insert(machine).second) return std::nullopt;
        return BackupClaim(machine);
    }
    BackupClaim(BackupClaim&& o) noexcept : machine_(std::exchange(o.machine_, std::nullopt)) {}
    BackupClaim(const BackupClaim&) = delete;
    ~BackupClaim() { give_back(); }
    void give_back() {
        if (!machine_) return;
        auto& b = backing();
        std::lock_guard lock(b.m);
        b.machines.erase(*machine_);
        machine_.reset();
    }

private:
    explicit BackupClaim(std::string machine) : machine_(std::move(machine)) {}
    std::optional<std::string> machine_;
};

// A running machine's disk is copied by its QEMU (live_backup.hpp), into a name claimed here as
// an offline copy's is.
tasks::Task<common::Outcome> backup_live(vm_profile::VmProfile profile, std::filesystem::path dir,
                                         BackupProgress progress) {
    auto target = claim_backup_name(dir, profile.name, unix_seconds_now());
    if (!target) co_return common::err(target.error());
    auto task = back_up_running(std::move(profile), std::move(*target), std::move(progress));
    co_return co_await std::move(task);
}

tasks::Task<common::Outcome> backup_claimed(vm_profile::VmProfile profile, BackupClaim claim, jobs::ControlPtr control) {
    // The job's bar follows the copy, and its Cancel stops it.
    BackupProgress progress = [control](std::uint64_t done, std::uint64_t total) {
        control->report(done, total);
        return !control->cancel_requested();
    };
    auto task = backup_disk(std::move(profile), std::move(progress));
    auto outcome = co_await std::move(task);
    claim.give_back();
    co_return outcome;
}

}  // namespace

tasks::Task<common::Outcome> backup_disk(vm_profile::VmProfile profile, BackupProgress progress) {
    const auto status = current_status(profile.name);
    if (status.is_active() && status.kind != VmStatus::Kind::Running) co_return common::err(MUST_BE_SETTLED);
    auto dir = vm_profile::vm_dir() / "backups";
    if (auto made = platform::create_dir_all(dir); !made)
        co_return common::err(common::fill("could not create backups directory: {}", made.error()));
    if (status.kind == VmStatus::Kind::Running) {
        auto live = backup_live(std::move(profile), std::move(dir), std::move(progress));
        co_return co_await std::move(live);
    }
    auto slot = std::make_shared<std::optional<common::Outcome>>();
    // A UEFI machine that never started has no store yet, and nothing in it to keep.
    auto vars = vm_profile::machine_files(profile).firmware_vars;
    if (vars && !platform::name_taken(*vars)) vars.reset();
    auto call = copy_call(profile.qcow2_path, vars, dir, unix_seconds_now(), profile.name, std::move(progress), slot);
    auto task = tasks::run_blocking_void(std::move(call));
    if (!co_await std::move(task) || !*slot)
        co_return common::err("backup copy failed: background task failed");
    co_return std::move(**slot);
}

std::optional<std::uint64_t> start_backup_job(vm_profile::VmProfile profile) {
    auto claim = BackupClaim::take(profile.name);
    if (!claim) return std::nullopt;
    auto target = profile.name;
    auto control = std::make_shared<jobs::Control>(true);
    return jobs::run(jobs::JobKind::Backup, std::move(target), "Back up disk",
                     backup_claimed(std::move(profile), std::move(*claim), control), control);
}

}  // namespace machines
