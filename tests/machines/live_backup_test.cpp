// Backing up a running machine on real QEMU: the copy holds the disk as it was when the job began
// while the guest goes on writing, and every other ending (cancel, QEMU killed, the monitor gone,
// a full backups disk) leaves no file and the machine running.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "machine_support.hpp"
#include "machines/adoption.hpp"
#include "machines/backup.hpp"
#include "machines/live_backup.hpp"
#include "jobs/jobs.hpp"
#include "machines/power.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/litter.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::image_is_clean;
using testing_support::eventually;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1 << 20;

void qemu_io(const fs::path& image, const std::string& command, bool read_only = false) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-io";
    cmd.args = {"-f", "qcow2", "-c", command, image.string()};
    if (read_only) cmd.args.insert(cmd.args.begin(), {"-r", "-U"});
    auto out = platform::run_capture(cmd);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(out->status.success()) << command << ": " << out->err;
    ASSERT_EQ(out->out.find("Pattern verification failed"), std::string::npos) << command << " on " << image;
}

// True when the guest-visible range of the image holds the byte throughout.
bool reads(const fs::path& image, const std::string& pattern, const std::string& at, const std::string& len) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-io";
    cmd.args = {"-r", "-U", "-f", "qcow2", "-c", "read -P " + pattern + " " + at + " " + len, image.string()};
    auto out = platform::run_capture(cmd);
    return out && out->status.success() && out->out.find("Pattern verification failed") == std::string::npos;
}

// A write into the running machine's disk, as the guest would make it.
void guest_writes(const fs::path& socket, const std::string& write) {
    auto conn = vm_qmp::QmpConn::connect(socket);
    ASSERT_TRUE(conn) << conn.error();
    auto out = conn->human_monitor("qemu-io virtio0 \"" + write + "\"");
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->empty()) << *out;
}

nlohmann::json ask(const fs::path& socket, const std::string& execute) {
    auto conn = vm_qmp::QmpConn::connect(socket);
    if (!conn) return nlohmann::json::object();
    auto reply = conn->cmd(nlohmann::json{{"execute", execute}});
    return reply ? (*reply)["return"] : nlohmann::json::object();
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

struct SeamGuard {
    explicit SeamGuard(machines::testing::LiveBackupSeam seam) { machines::testing::set_live_backup_seam(seam); }
    ~SeamGuard() { machines::testing::set_live_backup_seam({}); }
};

// One backup run on a worker thread, with what it reported.
class Running {
public:
    explicit Running(vm_profile::VmProfile p)
        : thread_([this, p = std::move(p)]() mutable {
              auto progress = [this](std::uint64_t done, std::uint64_t total) {
                  total_ = total;
                  done_ = done;
                  reports_++;
                  return true;
              };
              outcome_.emplace(tasks::block_on(machines::backup_disk(std::move(p), progress)));
              over_ = true;
          }) {}
    ~Running() {
        if (thread_.joinable()) thread_.join();
    }
    // True once QEMU's job has copied something.
    bool under_way() { return eventually([&] { return done_ > 0 || over_; }, 30s) && !over_; }
    const common::Outcome& outcome() {
        thread_.join();
        return *outcome_;
    }
    std::uint64_t done() const { return done_; }
    std::uint64_t total() const { return total_; }
    int reports() const { return reports_; }

private:
    std::atomic<std::uint64_t> done_{0}, total_{0};
    std::atomic<int> reports_{0};
    std::atomic<bool> over_{false};
    std::optional<common::Outcome> outcome_;
    std::thread thread_;
};

class LiveBackup : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    void TearDown() override {
        for (auto* vm : machines::all_records()) vm->child.set(std::nullopt);
    }

    // A running machine on a disk of that size holding 0xaa in its first and last MiB.
    vm_profile::VmProfile running(const std::string& name, const std::string& size) {
        auto disk = vm_profile::vm_dir() / (name + ".qcow2");
        auto p = machine_testing::make_profile(name, disk);
        platform::Command grow;
        grow.program = "/usr/bin/qemu-img";
        grow.args = {"resize", "-q", disk.string(), size};
        EXPECT_TRUE(platform::run_capture(grow).ok());
        qemu_io(disk, "write -P 0xaa 0 1M");
        qemu_io(disk, "write -P 0xaa 60M 1M");
        machines::start(p);
        auto job = finished_job(p.name, "Start VM", 30s);
        EXPECT_TRUE(job && job->state == jobs::JobState::Succeeded) << (job ? job->result : "no start");
        socket_ = *vm_profile::qmp_socket_path(name);
        name_ = name;
        EXPECT_TRUE(eventually([&] { return tasks::block_on(vm_qmp::is_reachable(socket_)); }, 20s));
        return p;
    }

    fs::path backups() const { return vm_profile::vm_dir() / "backups"; }

    // The machine still runs, QEMU has no job left and no backup target open.
    void machine_untouched() {
        EXPECT_TRUE(machine_testing::is_status(name_, machines::VmStatus::Kind::Running));
        EXPECT_EQ(ask(socket_, "query-status").value("status", ""), "running");
        EXPECT_EQ(ask(socket_, "query-jobs"), nlohmann::json::array());
        for (const auto& node : ask(socket_, "query-named-block-nodes"))
            EXPECT_EQ(node.value("node-name", "").find("vandry-target"), std::string::npos) << node.dump();
    }

    testing_support::TempHome home;
    fs::path socket_;
    std::string name_;
};

// qemu-img map's extents as the backup counts them: data only, touching stretches joined, the data
// below an offset; a reply that is not a list of ordered extents is refused.
TEST(LiveBackupProgress, DataExtentsFromTheMap) {
    auto map = machines::parse_data_extents(
        R"([{"start":0,"length":1048576,"depth":0,"present":true,"zero":false,"data":true,"offset":327680},
            {"start":1048576,"length":65536,"depth":0,"present":true,"zero":false,"data":true,"offset":1376256},
            {"start":1114112,"length":61800448,"depth":0,"present":false,"zero":true,"data":false},
            {"start":62914560,"length":1048576,"depth":0,"present":true,"zero":false,"data":true,"offset":1441792},
            {"start":63963136,"length":3145728,"depth":0,"present":false,"zero":true,"data":false}])");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->virtual_size, 64 * MiB);
    EXPECT_EQ(map->data_bytes, 2 * MiB + 64 * 1024);
    EXPECT_EQ(map->data.size(), 2u) << "the first two stretches touch";
    const std::pair<std::uint64_t, std::uint64_t> below[] = {
        {0, 0}, {512 * 1024, 512 * 1024}, {30 * MiB, MiB + 64 * 1024}, {60 * MiB + 512 * 1024, MiB + 64 * 1024 + 512 * 1024},
        {64 * MiB, 2 * MiB + 64 * 1024}};
    for (auto [offset, data] : below) EXPECT_EQ(map->data_below(offset), data) << offset;
    for (const char* bad : {"", "{}", "[{\"start\":0}]", R"([{"start":10,"length":5},{"start":0,"length":5}])",
                            R"([{"start":-1,"length":5}])"})
        EXPECT_FALSE(machines::parse_data_extents(bad)) << bad;
}

// The guest overwrites the copied data and writes where there was none while QEMU copies; the
// backup holds the disk as it was at the start, is a clean image of its own and is owner-only.
TEST_F(LiveBackup, CopyHoldsTheDiskAsItWasWhenTheJobStarted) {
    auto p = running("live", "64M");
    SeamGuard slow({.speed = 16 * MiB});  // about four seconds for the whole disk
    Running backup(p);
    ASSERT_TRUE(backup.under_way()) << backup.outcome().error();
    guest_writes(socket_, "write -P 0xbb 0 1M");
    guest_writes(socket_, "write -P 0xbb 60M 1M");
    guest_writes(socket_, "write -P 0xbb 30M 1M");
    const auto& out = backup.outcome();
    ASSERT_TRUE(out.ok()) << out.error();

    auto files = files_in(backups());
    ASSERT_EQ(files.size(), 1u) << "a temporary file was left beside the backup";
    const auto copy = files[0];
    EXPECT_EQ(out.value(),
              "Backed up to " + copy.string() +
                  " — a live copy of the disk as it was when the backup began; internal checkpoints are not part of "
                  "a live backup");
    EXPECT_TRUE(copy.filename().string().starts_with("live-")) << copy;
    EXPECT_TRUE(reads(copy, "0xaa", "0", "1M"));
    EXPECT_TRUE(reads(copy, "0xaa", "60M", "1M"));
    EXPECT_TRUE(reads(copy, "0", "30M", "1M"));
    EXPECT_TRUE(reads(copy, "0", "1M", "59M"));
    std::string report;
    EXPECT_TRUE(image_is_clean(copy, &report)) << report;
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Counted in data, as an offline copy counts: the two stretches written before the start.
    EXPECT_EQ(backup.total(), 2 * MiB);
    EXPECT_EQ(backup.done(), 2 * MiB);
    EXPECT_GE(backup.reports(), 3);
    machine_untouched();

    // The guest's writes did reach its own disk: the checks above could fail. Asked to end, QEMU
    // writes out its image's metadata.
    {
        auto child = machines::shared_for(p.name).child.lock();
        ASSERT_TRUE((*child)->ask_to_end().ok());
        ASSERT_TRUE((*child)->wait().ok());
    }
    EXPECT_TRUE(reads(p.qcow2_path, "0xbb", "0", "1M"));
    EXPECT_TRUE(reads(p.qcow2_path, "0xbb", "60M", "1M"));
    EXPECT_TRUE(reads(p.qcow2_path, "0xbb", "30M", "1M"));
}

// The job's Cancel, half-way through a large sparse disk, cancels QEMU's job and removes both the
// temporary file and the claimed name; the job's bar followed QEMU's count until then.
TEST_F(LiveBackup, CancelEndsQemusJobAndLeavesNoFile) {
    auto p = running("cancelled", "4G");
    SeamGuard slow({.speed = 64 * MiB});
    auto id = machines::start_backup_job(p);
    ASSERT_TRUE(id);
    jobs::ControlPtr control;
    for (const auto& j : jobs::snapshot())
        if (j.id == *id) control = j.control;
    ASSERT_TRUE(control);
    ASSERT_TRUE(eventually([&] { return control->progress() && control->progress()->done > 0; }, 30s));
    EXPECT_EQ(control->progress()->total, 2 * MiB) << "the data, not the 4 GiB of the disk";
    // Mid-way: a temporary file and the claim, both named as the start-up clean-up knows them.
    std::vector<platform::FolderEntry> entries = platform::list_folder(backups());
    ASSERT_EQ(entries.size(), 2u);
    for (auto& e : entries) e.age = vm_profile::LITTER_AGE + 1s;
    EXPECT_EQ(vm_profile::litter_in(vm_profile::LitterPlace::Backups, entries).size(), 2u)
        << entries[0].name << ", " << entries[1].name;
    ASSERT_TRUE(jobs::request_cancel(*id));
    auto job = finished_job(p.name, "Back up disk", 30s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Cancelled);
    EXPECT_EQ(job->result, "Cancelled: the partial copy was removed and the VM kept running");
    EXPECT_LT(control->progress()->done, control->progress()->total);
    EXPECT_TRUE(files_in(backups()).empty());
    machine_untouched();
}

// The machine's QEMU killed, or its monitor gone, in the middle of the copy.
TEST_F(LiveBackup, QemuOrItsMonitorGoneMidWayEndsWithAMessageAndNoFile) {
    struct Case {
        const char* name;
        bool kill;
    } cases[] = {{"killed", true}, {"unreachable", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = running(c.name, "4G");
        SeamGuard slow({.speed = 64 * MiB});
        Running backup(p);
        ASSERT_TRUE(backup.under_way()) << backup.outcome().error();
        if (c.kill) (void)(*machines::shared_for(p.name).child.lock())->terminate();
        else fs::remove(socket_);
        const auto& out = backup.outcome();
        ASSERT_FALSE(out.ok());
        EXPECT_TRUE(out.error().starts_with("backup failed: the VM's monitor can no longer be reached (QMP "))
            << out.error();
        if (!c.kill) {
            EXPECT_NE(out.error().find("(QMP socket not present at " + socket_.string() + ")"), std::string::npos);
        }
        EXPECT_NE(out.error().find("the partial copy was removed"), std::string::npos) << out.error();
        EXPECT_TRUE(files_in(backups()).empty());
        if (!c.kill) {
            EXPECT_TRUE(machine_testing::is_status(p.name, machines::VmStatus::Kind::Running));
        }
        machines::shared_for(p.name).child.set(std::nullopt);
        machines::set_status(machines::shared_for(p.name), machines::VmStatus::stopped());
    }
}

// A monitor that takes connections but stops answering (here: QEMU frozen by SIGSTOP) is given
// its patience, then the backup is given up with a message and its files removed.
TEST_F(LiveBackup, SilentMonitorIsGivenUpAfterItsPatience) {
    auto p = running("frozen", "4G");
    SeamGuard slow({.speed = 64 * MiB});
    Running backup(p);
    ASSERT_TRUE(backup.under_way()) << backup.outcome().error();
    const auto pid = (*machines::shared_for(p.name).child.lock())->id();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto& out = backup.outcome();
    ::kill(pid, SIGCONT);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(),
              "backup failed: the VM's monitor did not answer for 30s, so the backup was given up; the partial copy "
              "was removed and the VM was left running");
    EXPECT_TRUE(files_in(backups()).empty());
}

// The backups disk filling up: QEMU's writes to the target fail with ENOSPC (its own fault
// injection, blkdebug), the job fails with the system's text, the guest never notices.
TEST_F(LiveBackup, FullBackupsDiskFailsTheJobNotTheGuest) {
    auto p = running("full", "64M");
    SeamGuard full({.target_write_errno = ENOSPC});
    auto out = tasks::block_on(machines::backup_disk(p));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "backup failed: No space left on device — the partial copy was removed and the VM kept running");
    EXPECT_TRUE(files_in(backups()).empty());
    machine_untouched();
}

// A shut-down asked for during a live backup waits for it: the backup completes, then the guest
// is powered off as usual. (The jobs pane's Cancel ends the backup sooner.)
TEST_F(LiveBackup, ShutDownWaitsForTheBackupThenPowersOff) {
    auto serial = home.home() / "serial.log";
    auto wrapper = machine_testing::acpi_guest_qemu(machine_testing::acpi_guest_dir(VANDRY_SOURCE_DIR), home.home(), serial);
    if (!wrapper) GTEST_SKIP() << "no ACPI test guest; tests/machines/make_acpi_guest.sh builds it";
    tools::set_override(tools::Tool::QemuSystem, *wrapper);
    auto p = machine_testing::make_profile("waited", vm_profile::vm_dir() / "waited.qcow2");
    p.ram_mb = 256;
    qemu_io(p.qcow2_path, "write -P 0xaa 0 1M");
    machines::start(p);
    auto started = finished_job(p.name, "Start VM", 30s);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    ASSERT_TRUE(started && started->state == jobs::JobState::Succeeded);
    ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial).find("ready") != std::string::npos; }, 35s))
        << "the guest did not come up";

    SeamGuard slow({.speed = 16 * MiB});  // about four seconds
    auto id = machines::start_backup_job(p);
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& j : jobs::snapshot())
                if (j.id == *id && j.control && j.control->progress() && j.control->progress()->done > 0) return true;
            return false;
        },
        30s));
    machines::stop(p.name);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(machine_testing::is_status(p.name, machines::VmStatus::Kind::ShuttingDown));
    EXPECT_NE(testing_support::read_text(serial).find("ready"), std::string::npos);
    EXPECT_EQ(testing_support::read_text(serial).find("powering off"), std::string::npos) << "the guest was not kept waiting";

    auto backup = finished_job(p.name, "Back up disk", 30s);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->state, jobs::JobState::Succeeded) << backup->result;
    auto down = finished_job(p.name, "Shut down VM", 30s);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->result,
              "waited shut down cleanly (guest acknowledged ACPI power-off) — it first waited for \"Back up disk\" to "
              "finish");
    auto files = files_in(backups());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(reads(files[0], "0xaa", "0", "1M"));
    std::string report;
    EXPECT_TRUE(image_is_clean(files[0], &report)) << report;
}

// A guest that keeps writing to its own disk from inside (4 KiB, O_DIRECT and O_DSYNC, every
// 10 ms) goes on writing while the disk is copied, every write succeeding; the copy is a clean
// image holding the data that lay outside the guest's writes.
TEST_F(LiveBackup, GuestWritingFromInsideGoesOnWhileItsDiskIsCopied) {
    auto serial = home.home() / "serial.log";
    auto wrapper = machine_testing::acpi_guest_qemu(machine_testing::acpi_guest_dir(VANDRY_SOURCE_DIR), home.home(),
                                                    serial, "vandry.disk_writes=32,4");
    if (!wrapper) GTEST_SKIP() << "no ACPI test guest; tests/machines/make_acpi_guest.sh builds it";
    tools::set_override(tools::Tool::QemuSystem, *wrapper);
    auto p = machine_testing::make_profile("writer", vm_profile::vm_dir() / "writer.qcow2");
    p.ram_mb = 256;
    qemu_io(p.qcow2_path, "write -P 0xaa 0 1M");
    qemu_io(p.qcow2_path, "write -P 0xaa 60M 1M");
    machines::start(p);
    auto started = finished_job(p.name, "Start VM", 30s);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    ASSERT_TRUE(started && started->state == jobs::JobState::Succeeded);
    socket_ = *vm_profile::qmp_socket_path(p.name);
    name_ = p.name;
    ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial).find("disk ready") != std::string::npos; }, 35s))
        << testing_support::read_text(serial);
    auto writes = [&] {
        const auto text = testing_support::read_text(serial);
        std::size_t n = 0;
        for (auto at = text.find("wrote "); at != std::string::npos; at = text.find("wrote ", at + 1)) ++n;
        return n;
    };

    SeamGuard slow({.speed = 32 * MiB});  // about two seconds
    const auto before = writes();
    auto out = tasks::block_on(machines::backup_disk(p));
    const auto during = writes() - before;
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_GE(during, 20u) << "the guest's writes stalled while its disk was copied";
    EXPECT_EQ(testing_support::read_text(serial).find("failed"), std::string::npos) << testing_support::read_text(serial);
    auto files = files_in(backups());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(reads(files[0], "0xaa", "0", "1M"));
    EXPECT_TRUE(reads(files[0], "0", "1M", "31M"));
    EXPECT_TRUE(reads(files[0], "0xaa", "60M", "1M"));
    std::string report;
    EXPECT_TRUE(image_is_clean(files[0], &report)) << report;
    machine_untouched();

    machines::stop(p.name);
    auto down = finished_job(p.name, "Shut down VM", 30s);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->state, jobs::JobState::Succeeded) << down->result;
}

// A backup an earlier run left running in QEMU (the program was closed or killed mid-way) is
// ended when the machine is adopted: its job cancelled and its target closed, the guest running.
TEST_F(LiveBackup, AdoptionEndsABackupAnEarlierRunLeftInQemu) {
    auto p = machine_testing::make_profile("left", vm_profile::vm_dir() / "left.qcow2");
    socket_ = *vm_profile::qmp_socket_path(p.name);
    name_ = p.name;
    fs::create_directories(socket_.parent_path());
    auto qemu = machine_testing::start_hand_qemu(p.qcow2_path, {.qmp_socket = socket_});
    ASSERT_TRUE(eventually([&] { return tasks::block_on(vm_qmp::is_reachable(socket_)); }, 20s));
    fs::create_directories(backups());
    auto partial = backups() / ".left-1700000000.qcow2.0badf00d.partial";
    platform::Command create;
    create.program = "/usr/bin/qemu-img";
    create.args = {"create", "-q", "-f", "qcow2", partial.string(), "64M"};
    ASSERT_TRUE(platform::run_capture(create).ok());
    auto started = tasks::block_on(vm_qmp::start_backup(
        socket_, {"vandry-backup-0badf00d", "vandry-target-0badf00d", p.qcow2_path, partial, 1 * MiB, std::nullopt}));
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(ask(socket_, "query-jobs").size(), 1u);

    tasks::block_on_void(machines::poll_background({p}));
    ASSERT_TRUE(machine_testing::is_status(p.name, machines::VmStatus::Kind::Running));
    EXPECT_TRUE(eventually([&] { return ask(socket_, "query-jobs") == nlohmann::json::array(); }, 20s))
        << ask(socket_, "query-jobs").dump();
    machine_untouched();
    machines::shared_for(p.name).adopted_pid.set(std::nullopt);
    machines::set_status(machines::shared_for(p.name), machines::VmStatus::stopped());
}

}  // namespace
