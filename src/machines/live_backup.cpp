#include "machines/live_backup.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "machines/disk_tool.hpp"
#include "platform/new_file.hpp"
#include "platform/random.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/litter.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/machine_files.hpp"
#include "vm_qmp/operations.hpp"

#include <nlohmann/json.hpp>

namespace machines {

// Tasks are named before being awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The job is looked at once a second, sooner when it should be done before then (judged by its
// pace through the disk's data so far: the holes between take QEMU next to no time), so a backup
// is not left waiting up to a second for its last look. The first looks come quickly, since a
// small disk is copied in well under a second.
// Once the data is copied the looks come as often as SOONEST: a look waiting out its pause after
// the copy is done is time the backup takes for nothing (a look costs QEMU well under a
// millisecond).
constexpr auto FIRST_POLL = 20ms;
constexpr auto SOONEST = 10ms;
constexpr auto POLL = 1s;

Clock::duration next_look(Clock::duration previous, Clock::time_point began, std::uint64_t done, std::uint64_t total) {
    auto wait = std::min<Clock::duration>(previous * 2, POLL);
    if (done >= total) return SOONEST;
    if (done == 0) return std::min<Clock::duration>(wait, FIRST_POLL);
    const double rate = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - began).count();
    const std::chrono::duration<double> left(static_cast<double>(total - done) / rate);
    return std::clamp(std::chrono::duration_cast<Clock::duration>(left / 2), Clock::duration(SOONEST), wait);
}

constexpr const char* JOB_PREFIX = "vandry-backup-";
constexpr const char* NODE_PREFIX = "vandry-target-";
// How long a cancelled job may take to wind down before its target is closed regardless.
constexpr auto WIND_DOWN = 10s;

constexpr const char* KEPT_RUNNING = "the partial copy was removed and the VM kept running";

std::mutex g_seam_mutex;
testing::LiveBackupSeam g_seam;

testing::LiveBackupSeam seam_now() {
    std::lock_guard lock(g_seam_mutex);
    return g_seam;
}

std::string random_tag() {
    std::uint32_t tag = 0;
    platform::random_bytes(&tag, sizeof tag);
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(tag));
    return text;
}

bool is_empty_file(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular && fs::file_size(p, ec) == 0 && !ec;
}

// What stands in the backups folder until the backup is complete; removed on every other ending.
// The claim goes only while it is still the empty file it was.
struct Leftovers {
    fs::path claim;
    fs::path partial;
    bool keep = false;
    ~Leftovers() {
        if (keep) return;
        if (!partial.empty()) platform::remove_file_quietly(partial);
        if (is_empty_file(claim)) platform::remove_file_quietly(claim);
    }
};

// How following the job ended.
struct Followed {
    enum class End { Concluded, Gone, Silent, Lost } end = End::Concluded;
    std::optional<std::string> error;  // Concluded: why QEMU's job failed, if it did; Gone: the monitor's error
    bool cancel_sent = false;
};

// Polls the job until it concludes, reporting its progress in the data of the disk's extents; a
// progress call that says stop cancels it. A monitor nobody can reach ends the following at once;
// one that takes the connection but stays silent is given BACKUP_MONITOR_PATIENCE.
tasks::Task<Followed> follow_job(fs::path socket, std::string id, DataExtents extents, BackupProgress progress) {
    const auto began = Clock::now();
    Clock::duration wait = FIRST_POLL;
    std::optional<Clock::time_point> silent_since;
    bool cancel_sent = false;
    for (;;) {
        auto query = vm_qmp::query_job(socket, id);
        auto got = co_await std::move(query);
        if (!got.result) {
            if (got.reach == vm_qmp::Reach::Unreachable)
                co_return Followed{Followed::End::Gone, got.result.error(), cancel_sent};
            if (!silent_since) silent_since = Clock::now();
            else if (Clock::now() - *silent_since >= BACKUP_MONITOR_PATIENCE)
                co_return Followed{Followed::End::Silent, got.result.error(), cancel_sent};
        } else if (!*got.result) {
            co_return Followed{Followed::End::Lost, std::nullopt, cancel_sent};
        } else {
            silent_since.reset();
            const auto& info = **got.result;
            // QEMU counts every byte of the disk, holes too, in order; the backup counts the data
            // below where it has come, as an offline copy counts data.
            const auto data_done = info.done >= info.total ? extents.data_bytes : extents.data_below(info.done);
            const bool go_on = !progress || progress(data_done, extents.data_bytes);
            if (info.status == "concluded") co_return Followed{Followed::End::Concluded, info.error, cancel_sent};
            wait = next_look(wait, began, data_done, extents.data_bytes);
            if (!go_on && !cancel_sent) {
                auto cancel = vm_qmp::cancel_job(socket, id);
                // A cancel that did not go through is sent again at the next look.
                cancel_sent = (co_await std::move(cancel)).ok();
                if (cancel_sent) wait = FIRST_POLL;
            }
        }
        co_await tasks::sleep_for(wait);
    }
}

std::string followed_failure(const Followed& f) {
    switch (f.end) {
        case Followed::End::Gone:
            return common::fill(
                "backup failed: the VM's monitor can no longer be reached ({}) — the VM stopped, or its monitor "
                "closed, during the backup; the partial copy was removed",
                f.error.value_or(""));
        case Followed::End::Silent:
            return common::fill(
                "backup failed: the VM's monitor did not answer for {}s, so the backup was given up; the partial "
                "copy was removed and the VM was left running",
                BACKUP_MONITOR_PATIENCE.count());
        case Followed::End::Lost: return common::fill("backup failed: QEMU no longer lists the backup job; {}", KEPT_RUNNING);
        case Followed::End::Concluded: break;
    }
    return {};
}

// Where the image's data lies; read while QEMU holds the image (-U), as qemu-img info is.
tasks::Task<common::Result<DataExtents>> data_extents(fs::path image) {
    auto task = run_qemu_img({"map", "-U", "--output=json", common::path_text(image)});
    auto out = co_await std::move(task);
    if (!out) co_return std::move(out).take_error();
    co_return parse_data_extents(*out);
}

// Copies the running QEMU's image `profile.qcow2_path` (found among its block devices by that
// file) into `claim` through a backup job; the error is the whole outcome's text.
tasks::Task<common::Result<void>> copy_running(fs::path socket, vm_profile::VmProfile profile, fs::path claim,
                                               BackupProgress progress) {
    Leftovers left{claim, {}};
    auto map_task = data_extents(profile.qcow2_path);
    auto map = co_await std::move(map_task);
    if (!map) co_return common::err(common::fill("backup failed: {}", map.error()));
    const DataExtents extents = std::move(*map);
    auto partial = vm_profile::claim_partial_beside(claim);
    if (!partial) co_return common::err(common::fill("backup copy failed: {}", partial.error()));
    left.partial = *partial;
    // qemu-img writes the new image into the owner-only file it is given and keeps its permissions.
    auto create = run_qemu_img({"create", "-q", "-f", "qcow2", common::path_text(*partial), std::to_string(extents.virtual_size)});
    if (auto made = co_await std::move(create); !made)
        co_return common::err(common::fill("backup failed: could not create the backup image: {}", made.error()));
    if (progress && !progress(0, extents.data_bytes))
        co_return common::err(common::fill("{} before the copy began; {}", jobs::CANCELLED_TEXT, KEPT_RUNNING));

    const auto seam = seam_now();
    const auto tag = random_tag();
    vm_qmp::BackupJob job{JOB_PREFIX + tag, NODE_PREFIX + tag, profile.qcow2_path, *partial, seam.speed,
                          seam.target_write_errno};
    auto start = vm_qmp::start_backup(socket, job);
    if (auto started = co_await std::move(start); !started)
        co_return common::err(common::fill("backup failed: QEMU did not start the copy: {}", started.error()));

    auto follow = follow_job(socket, job.job_id, extents, progress);
    const Followed f = co_await std::move(follow);
    if (f.end == Followed::End::Gone || f.end == Followed::End::Silent) co_return common::err(followed_failure(f));
    // The job is over: its record goes, and closing the target flushes it to the file.
    auto end = vm_qmp::end_backup(socket, job.job_id, job.node);
    auto ended = co_await std::move(end);
    if (f.end == Followed::End::Lost) co_return common::err(followed_failure(f));
    if (f.error && f.cancel_sent) co_return common::err(common::fill("{}: {}", jobs::CANCELLED_TEXT, KEPT_RUNNING));
    if (f.error) co_return common::err(common::fill("backup failed: {} — {}", *f.error, KEPT_RUNNING));
    if (!ended)
        co_return common::err(
            common::fill("backup failed: QEMU finished the copy but could not close it: {}; {}", ended.error(), KEPT_RUNNING));
    // The copy takes the name the claim kept for it, and only while the claim is still that file.
    if (!is_empty_file(claim)) co_return common::err(common::fill("backup failed: {} was changed during the backup", common::path_text(claim)));
    if (auto moved = platform::move_onto_claim(*partial, claim); !moved)
        co_return common::err(common::fill("backup copy failed: {}", moved.error()));
    left.keep = true;
    co_return common::success();
}

}  // namespace

std::uint64_t DataExtents::data_below(std::uint64_t offset) const {
    std::uint64_t n = 0;
    for (const auto& [start, length] : data) {
        if (start >= offset) break;
        n += std::min(length, offset - start);
    }
    return n;
}

common::Result<DataExtents> parse_data_extents(std::string_view map_json) {
    auto doc = nlohmann::json::parse(map_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return common::err("qemu-img map gave no list of extents");
    DataExtents out;
    for (const auto& e : doc) {
        auto start = e.find("start"), length = e.find("length"), data = e.find("data");
        if (!e.is_object() || start == e.end() || length == e.end() || !start->is_number_unsigned() ||
            !length->is_number_unsigned())
            return common::err("qemu-img map gave an extent without start and length");
        const auto s = start->get<std::uint64_t>(), l = length->get<std::uint64_t>();
        if (s < out.virtual_size || l > UINT64_MAX - s) return common::err("qemu-img map gave extents out of order");
        out.virtual_size = s + l;
        if (data == e.end() || !data->is_boolean() || !data->get<bool>() || l == 0) continue;
        if (!out.data.empty() && out.data.back().first + out.data.back().second == s) out.data.back().second += l;
        else out.data.emplace_back(s, l);
        out.data_bytes += l;
    }
    return out;
}

tasks::Task<common::Outcome> back_up_running(vm_profile::VmProfile profile, fs::path claim, BackupProgress progress) {
    auto socket = vm_profile::qmp_socket_path(profile.name);
    if (!socket) {
        if (is_empty_file(claim)) platform::remove_file_quietly(claim);
        co_return common::err(common::fill("backup failed: {}", socket.error()));
    }
    auto disk = copy_running(*socket, profile, claim, progress);
    if (auto done = co_await std::move(disk); !done) co_return std::move(done).take_error();
    auto text = common::fill(
        "Backed up to {} — a live copy of the disk as it was when the backup began; internal checkpoints are not "
        "part of a live backup",
        common::path_text(claim));
    // A UEFI machine's store (its second pflash drive) is copied the same way, once the disk is,
    // beside the disk's copy; a store that cannot be copied takes the disk's copy with it.
    auto vars = vm_profile::machine_files(profile).firmware_vars;
    if (!vars || !platform::name_taken(*vars)) co_return text;
    const auto store_claim = vm_profile::vars_beside(claim);
    if (auto made = platform::create_new_file(store_claim); !made) {
        platform::remove_file_quietly(claim);
        co_return common::err(common::fill("backup copy of the UEFI variable store failed: {}; the disk's copy was removed "
                                           "too",
                                           made.error()));
    }
    auto store = profile;
    store.qcow2_path = *vars;
    auto copy = copy_running(*socket, std::move(store), store_claim, std::move(progress));
    if (auto done = co_await std::move(copy); !done) {
        platform::remove_file_quietly(claim);
        co_return common::err(common::fill("{} (the UEFI variable store); the disk's copy was removed too", done.error()));
    }
    co_return common::fill("{}; its UEFI variable store was copied beside it as {}", text,
                           common::path_text(store_claim.filename()));
}

tasks::Task<void> end_stray_backups(std::string machine) {
    for (const auto& j : jobs::snapshot())
        if (j.kind == jobs::JobKind::Backup && j.target == machine && j.state == jobs::JobState::Running) co_return;
    auto socket = vm_profile::qmp_socket_path(machine);
    if (!socket) co_return;
    auto listing = vm_qmp::job_ids(*socket, JOB_PREFIX);
    auto ids = co_await std::move(listing);
    if (!ids) co_return;
    for (const auto& id : *ids) {
        auto cancel = vm_qmp::cancel_job(*socket, id);
        (void)co_await std::move(cancel);  // a job that has already concluded refuses, which is fine
        for (auto until = Clock::now() + WIND_DOWN; Clock::now() < until;) {
            auto query = vm_qmp::query_job(*socket, id);
            auto got = co_await std::move(query);
            if (!got.result || !*got.result || (*got.result)->status == "concluded") break;
            co_await tasks::sleep_for(FIRST_POLL);
        }
        auto end = vm_qmp::end_backup(*socket, id, NODE_PREFIX + id.substr(std::string(JOB_PREFIX).size()));
        (void)co_await std::move(end);
    }
}

namespace testing {
void set_live_backup_seam(LiveBackupSeam seam) {
    std::lock_guard lock(g_seam_mutex);
    g_seam = seam;
}
}  // namespace testing

}  // namespace machines
