// Disk backups with the real tools: refusals, the copy itself (identical, sparse, under a hold
// that keeps a real QEMU off the image), and what a failed copy leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "disk_fixtures.hpp"
#include "jobs/jobs.hpp"
#include "platform/copy.hpp"
#include "platform/file_lock.hpp"
#include "support/real_qemu.hpp"
#include "machines/backup.hpp"
#include "vm_profile/locations.hpp"

namespace {

using namespace disks_test;
using tasks::block_on;
namespace fs = std::filesystem;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t blocks_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::uint64_t>(st.st_blocks);
}

std::string sha256(const fs::path& p) { return run_ok("/usr/bin/sha256sum", {p.string()}).substr(0, 64); }

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// The path a successful backup reports.
fs::path backed_up_to(const common::Outcome& out) {
    const std::string prefix = "Backed up to ";
    EXPECT_TRUE(out.ok() && out.value().starts_with(prefix)) << (out.ok() ? out.value() : out.error());
    return out.ok() ? fs::path(out.value().substr(prefix.size())) : fs::path();
}

// Clears the copy observer whatever happens.
struct CopyObserver {
    explicit CopyObserver(std::function<void()> f) { platform::testing::set_copy_observer(std::move(f)); }
    ~CopyObserver() { platform::testing::set_copy_observer({}); }
};

std::optional<jobs::Job> finished(std::uint64_t id) {
    std::optional<jobs::Job> job;
    testing_support::eventually(
        [&] {
            for (auto& j : jobs::snapshot())
                if (j.id == id && j.state != jobs::JobState::Running) job = j;
            return job.has_value();
        },
        std::chrono::seconds(30));
    return job;
}

class Backup : public RuntimeTest {
protected:
    // A disk whose metadata is laid out in full, so most of the file is holes, with two written
    // stretches far apart.
    fs::path make_image(const std::string& name) {
        fs::create_directories(vm_profile::vm_dir());
        auto image = vm_profile::vm_dir() / (name + ".qcow2");
        run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", "-o", "preallocation=metadata", image.string(), "128M"});
        guest_write(image, "0xab", "0", "4M");
        guest_write(image, "0xcd", "100M", "2M");
        return image;
    }
    testing_support::TempHome home_;
};

// While QEMU is starting or ending nobody can say who has the disk. (A running machine is backed
// up live: tests/machines/live_backup_test.cpp.)
TEST_F(Backup, RefusedWhileStartingOrShuttingDownAndNothingIsCreated) {
    auto image = make_image("busy");
    for (auto status : {machines::VmStatus::starting(), machines::VmStatus::shutting_down()}) {
        StatusGuard guard("busy", status);
        auto out = block_on(machines::backup_disk(profile_for("busy", image)));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "VM must be running or fully stopped before backing up its disk");
        EXPECT_FALSE(fs::exists(vm_profile::vm_dir() / "backups"));
    }
}

TEST_F(Backup, FirstBackupCreatesTheFolderAndCopiesIdenticallyKeepingHoles) {
    auto image = make_image("web");
    ASSERT_FALSE(fs::exists(vm_profile::vm_dir() / "backups"));
    StatusGuard guard("web", machines::VmStatus::failed("QEMU exited"));  // a failed machine is a stopped one
    auto before = now_seconds();
    auto out = block_on(machines::backup_disk(profile_for("web", image)));
    auto after = now_seconds();
    ASSERT_TRUE(out.ok()) << out.error();

    auto backups = files_in(vm_profile::vm_dir() / "backups");
    ASSERT_EQ(backups.size(), 1u);
    const auto& copy = backups[0];
    EXPECT_EQ(out.value(), "Backed up to " + copy.string());
    auto stem = copy.stem().string();
    ASSERT_TRUE(stem.starts_with("web-")) << stem;
    auto stamp = std::stoll(stem.substr(4));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(copy.extension(), ".qcow2");

    EXPECT_EQ(fs::file_size(copy), fs::file_size(image));
    EXPECT_EQ(sha256(copy), sha256(image));
    EXPECT_LE(blocks_of(copy), blocks_of(image));
    EXPECT_LT(blocks_of(copy) * 512, fs::file_size(copy) / 8) << "holes were filled in";
    EXPECT_TRUE(guest_reads(copy, "0xab", "0", "4M"));
    EXPECT_TRUE(guest_reads(copy, "0xcd", "100M", "2M"));
    EXPECT_FALSE(guest_reads(copy, "0xcd", "0", "2M"));  // the check can fail
}

// The hold is taken for the whole copy: a real QEMU asked to open the image for writing in the
// middle of it refuses with its own lock message ("Failed to get ... lock").
TEST_F(Backup, QemuCannotOpenTheDiskWhileItIsCopied) {
    auto image = make_image("held");
    bool observed = false;
    bool exclusive_during = true;
    std::string qemu_err;
    std::optional<platform::ExitStatus> qemu_exit;
    platform::testing::set_copy_observer([&] {
        observed = true;
        exclusive_during = platform::can_open_exclusively(image);
        TempDir logs;
        platform::Command cmd;
        cmd.program = "/usr/bin/qemu-system-x86_64";
        cmd.args = {"-machine", "none", "-nodefaults", "-display", "none", "-accel", "tcg",
                    "-drive", "file=" + image.string() + ",if=none,format=qcow2"};
        cmd.err = platform::Stdio::to_file(logs / "err");
        auto child = platform::spawn(cmd);
        if (!child) return;
        testing_support::eventually(
            [&] {
                auto st = child->try_wait();
                if (st && *st) qemu_exit = **st;
                return qemu_exit.has_value();
            },
            std::chrono::seconds(15));
        qemu_err = testing_support::read_text(logs / "err");
    });
    auto out = block_on(machines::backup_disk(profile_for("held", image)));
    platform::testing::set_copy_observer({});
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(observed);
    EXPECT_FALSE(exclusive_during);
    ASSERT_TRUE(qemu_exit.has_value()) << "QEMU started on an image that was being copied";
    EXPECT_FALSE(qemu_exit->success());
    EXPECT_NE(qemu_err.find("Failed to get \""), std::string::npos) << "QEMU said: " << qemu_err;
    EXPECT_NE(qemu_err.find("\" lock"), std::string::npos) << "QEMU said: " << qemu_err;
    EXPECT_TRUE(platform::can_open_exclusively(image)) << "the hold outlived the copy";
}

TEST_F(Backup, MissingImageFailsWithTheSystemMessageAndLeavesNothing) {
    auto out = block_on(machines::backup_disk(profile_for("ghost", vm_profile::vm_dir() / "ghost.qcow2")));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "backup copy failed: No such file or directory (os error 2)");
    EXPECT_TRUE(files_in(vm_profile::vm_dir() / "backups").empty());
}

// A copy that fails half-way (here the file-size limit, as a full disk would) leaves no file that
// could later pass for a backup.
TEST_F(Backup, CopyFailingHalfWayLeavesNoFile) {
    auto image = make_image("big");
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 2 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto out = block_on(machines::backup_disk(profile_for("big", image)));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "backup copy failed: File too large (os error 27)");
    EXPECT_TRUE(files_in(vm_profile::vm_dir() / "backups").empty());
}

// Three backups requested back-to-back in one second, with somebody's file and a dangling link
// already at the names they would take first: each copy gets a name of its own beside them,
// keeping the machine and the time in front, every copy is complete, and nothing that was there
// is touched.
TEST_F(Backup, SameSecondBackupsEachGetANameOfTheirOwnAndReplaceNothing) {
    auto image = make_image("quick");
    auto dir = vm_profile::vm_dir() / "backups";
    fs::create_directories(dir);
    // Starting at the beginning of a second, three small copies share it.
    auto start = now_seconds();
    while (now_seconds() == start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto first = now_seconds();
    const std::int64_t span = 5;
    auto name = [&](std::int64_t s, const std::string& tail) { return dir / ("quick-" + std::to_string(s) + tail); };
    for (auto s = first; s < first + span; ++s) {
        testing_support::write_text(name(s, ".qcow2"), "somebody's file");
        fs::create_symlink(dir / "nowhere", name(s, "-2.qcow2"));
    }

    std::vector<fs::path> made;
    for (int i = 0; i < 3; ++i)
        made.push_back(backed_up_to(block_on(machines::backup_disk(profile_for("quick", image)))));
    const auto last = now_seconds();
    ASSERT_LT(last, first + span) << "the copies took too long for the names prepared";

    EXPECT_EQ(std::set<fs::path>(made.begin(), made.end()).size(), 3u) << "a backup replaced another";
    const auto original = sha256(image);
    for (const auto& m : made) {
        EXPECT_EQ(m.parent_path(), dir);
        // "quick-{seconds}-{number}.qcow2"
        auto file = m.filename().string();
        ASSERT_TRUE(file.starts_with("quick-") && file.ends_with(".qcow2")) << file;
        auto middle = file.substr(6, file.size() - 6 - 6);
        auto dash = middle.find('-');
        ASSERT_NE(dash, std::string::npos) << file << " is a first choice, which somebody else had";
        auto seconds = middle.substr(0, dash), number = middle.substr(dash + 1);
        auto digits = [](const std::string& t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
        };
        ASSERT_TRUE(digits(seconds) && digits(number)) << file;
        EXPECT_GE(std::stoll(seconds), first);
        EXPECT_LE(std::stoll(seconds), last);
        EXPECT_GE(std::stoi(number), 3) << file << " was somebody else's name";
        EXPECT_EQ(sha256(m), original) << m;
    }
    if (last == first) {  // the usual case: one second, so the numbers follow each other
        EXPECT_EQ(made,
                  (std::vector<fs::path>{name(first, "-3.qcow2"), name(first, "-4.qcow2"), name(first, "-5.qcow2")}));
    }
    for (auto s = first; s < first + span; ++s) {
        EXPECT_EQ(testing_support::read_text(name(s, ".qcow2")), "somebody's file");
        EXPECT_TRUE(fs::is_symlink(name(s, "-2.qcow2")));
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a link was followed";
    EXPECT_EQ(files_in(dir).size(), 2 * span + 3) << "something was left beside the backups";
}

// With a umask that would let every account read new files, the copy is the owner's alone while
// it is written and once it is done, even from a source open to everyone.
TEST_F(Backup, CopyIsOwnerOnlyFromItsFirstMomentWhateverTheUmask) {
    auto image = make_image("private");
    fs::permissions(image, fs::perms(0644));
    auto dir = vm_profile::vm_dir() / "backups";
    fs::create_directories(dir);
    for (mode_t mask : {0000, 0022}) {
        std::vector<std::pair<std::string, unsigned>> during;
        CopyObserver look([&] {
            for (const auto& f : files_in(dir)) during.emplace_back(f.filename().string(), mode_of(f));
        });
        UmaskGuard umask(mask);
        auto copy = backed_up_to(block_on(machines::backup_disk(profile_for("private", image))));
        ASSERT_FALSE(copy.empty());
        EXPECT_EQ(mode_of(copy), 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(sha256(copy), sha256(image));
        ASSERT_FALSE(during.empty());
        for (const auto& [file, mode] : during)
            EXPECT_EQ(mode, 0600u) << file << " during the copy, umask " << std::oct << mask;
    }
}

// A second request while the machine's backup is on its way starts no job at all; once that
// backup has ended, the next request starts one again.
TEST_F(Backup, SecondRequestForTheSameMachineStartsNothing) {
    auto image = make_image("twice");
    std::atomic<bool> copying{false}, go_on{false};
    CopyObserver hold_up([&] {
        copying = true;
        testing_support::eventually([&] { return go_on.load(); }, std::chrono::seconds(30));
    });
    auto count_jobs = [] {
        std::size_t n = 0;
        for (const auto& j : jobs::snapshot()) n += j.kind == jobs::JobKind::Backup && j.target == "twice";
        return n;
    };
    auto first = machines::start_backup_job(profile_for("twice", image));
    ASSERT_TRUE(first);
    EXPECT_FALSE(machines::start_backup_job(profile_for("twice", image))) << "before the copy began";
    ASSERT_TRUE(testing_support::eventually([&] { return copying.load(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(machines::start_backup_job(profile_for("twice", image))) << "while it copies";
    EXPECT_EQ(count_jobs(), 1u);
    go_on = true;
    auto done = finished(*first);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, jobs::JobState::Succeeded) << done->result;

    auto again = machines::start_backup_job(profile_for("twice", image));
    ASSERT_TRUE(again) << "the finished backup still blocks the machine";
    auto second = finished(*again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, jobs::JobState::Succeeded) << second->result;
    EXPECT_EQ(files_in(vm_profile::vm_dir() / "backups").size(), 2u);
}

// A stopped machine's backup job shows the copy's progress, and its Cancel stops the copy and
// leaves nothing in the backups folder.
TEST_F(Backup, JobFollowsTheCopyAndItsCancelLeavesNoFile) {
    auto image = make_image("counted");
    auto control_of = [](std::uint64_t id) {
        for (const auto& j : jobs::snapshot())
            if (j.id == id) return j.control;
        return jobs::ControlPtr();
    };
    auto id = machines::start_backup_job(profile_for("counted", image));
    ASSERT_TRUE(id);
    auto done = finished(*id);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->state, jobs::JobState::Succeeded) << done->result;
    auto control = control_of(*id);
    ASSERT_TRUE(control && control->progress());
    EXPECT_GE(control->progress()->done, std::uint64_t{6} << 20) << "the data written was counted";
    EXPECT_EQ(control->progress()->done, control->progress()->total);
    ASSERT_EQ(files_in(vm_profile::vm_dir() / "backups").size(), 1u);
    fs::remove(files_in(vm_profile::vm_dir() / "backups")[0]);

    std::atomic<std::uint64_t> cancelling{0};
    CopyObserver cancel_at_start([&] {
        testing_support::eventually([&] { return cancelling.load() != 0; }, std::chrono::seconds(10));
        jobs::request_cancel(cancelling);
    });
    auto second = machines::start_backup_job(profile_for("counted", image));
    ASSERT_TRUE(second);
    cancelling = *second;
    auto cancelled = finished(*second);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->state, jobs::JobState::Cancelled);
    EXPECT_EQ(cancelled->result, "Cancelled: the partial copy was removed");
    EXPECT_TRUE(files_in(vm_profile::vm_dir() / "backups").empty());
}

}  // namespace
