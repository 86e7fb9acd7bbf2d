// Faults, each asserting what the user keeps: machines that outlive a killed program, a profile
// that survives a save cut short, a monitor that never answers, a full disk under a backup,
// missing tools, and a disk held by a QEMU this program did not start.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/app.hpp"
#include "common/text.hpp"
#include "machine_support.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "reliability_support.hpp"
#include "tasks/runtime.hpp"
#include "support/fake_qmp.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "machines/adoption.hpp"
#include "machines/backup.hpp"
#include "machines/checkpoints.hpp"
#include "machines/console.hpp"
#include "machines/cpu_models.hpp"
#include "machines/create_vm.hpp"
#include "machines/disk_tool.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"
#include "vm_qmp/operations.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::make_profile;
using machine_testing::qemus_running;
using machines::VmStatus;

// The job's result is compared with this whole text, the machine's name filled in for the braces,
// so a change of wording in the program has to be made here too.
const std::string FORCED_TEXT =
    "{} forced off — QEMU was ended without waiting for the guest to shut down, like pulling the power cord: whatever "
    "the guest had not written to its disk is lost";

TEST(Fault, ProgramKilledWhileThreeMachinesRunLosesNone) {
    if (!platform::env("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    std::vector<std::string> names{"alpha", "bravo", "charlie"};
    for (auto& n : names) {
        auto p = make_profile(n, vm_profile::vm_dir() / (n + ".qcow2"));
        // The program is launched without anyone to press Start, so the profiles themselves must
        // ask for it.
        p.auto_start = true;
        ASSERT_TRUE(vm_profile::save(p).ok());
    }
    auto program = reliability::run_vandry();
    std::map<std::string, platform::Pid> qemu;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            // A name is recorded only when exactly one QEMU holds its disk; none or two leaves it
            // out, and the wait goes on until all three names are in the map.
            for (auto& n : names)
                if (auto pids = qemus_running(vm_profile::vm_dir() / (n + ".qcow2")); pids.size() == 1) qemu[n] = pids[0];
            return qemu.size() == names.size();
        },
        40s))
        << "the program did not start all three machines";
    // These QEMUs are expected to outlive the program, so something here must end them. A
    // destructor does it even when a failed ASSERT returns early from the test.
    struct KillAtEnd {
        std::map<std::string, platform::Pid>& pids;
        ~KillAtEnd() {
            for (auto& [n, pid] : pids) (void)platform::kill_process(pid);
        }
    } cleanup{qemu};

    ASSERT_TRUE(platform::kill_process(program.id()));  // SIGKILL: no destructor, no clean-up runs
    (void)program.wait();
    // Gives a QEMU that was tied to its parent time to go down, so that the check does not pass
    // merely by being early.
    std::this_thread::sleep_for(1s);
    for (auto& n : names) EXPECT_TRUE(machine_testing::process_alive(qemu[n])) << n << " died with the program";
    // A kill within ten seconds of a start leaves that start's password file behind, still private.
    for (auto& e : std::filesystem::directory_iterator(vm_profile::qmp_runtime_dir())) {
        // The directory can hold sockets as well; only regular files are checked for their
        // permissions.
        if (!e.is_regular_file()) continue;
        auto perms = e.status().permissions();
        // Keeps the group and other bits alone: mode 0600 leaves none and passes, while 0640
        // leaves 0040 and fails.
        EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << e.path();
    }

    // The next start's first frame runs one scan; it adopts all three at once.
    tasks::block_on_void(machines::poll_background(vm_profile::list()));
    // Comparing with the process id noted before the kill proves that the same QEMU was adopted,
    // not a second one started in its place.
    for (auto& n : names) {
        EXPECT_EQ(machines::current_status(n), VmStatus::running()) << n;
        EXPECT_EQ(machines::shared_for(n).adopted_pid.get(), qemu[n]) << n;
    }
    for (auto& n : names) machines::stop(n);
    // A guest without an operating system does not hear the power button; only Force Off ends it.
    for (auto& n : names)
        ASSERT_TRUE(testing_support::eventually(
            [&] { return machines::shared_for(n).shutdown_wait.load() == machines::ShutdownWait::Deaf; }, 20s))
            << n;
    // Sent only after every machine has been seen as Deaf, so each shut-down has already tried the
    // power button and the job ends with the forced-off text.
    for (auto& n : names) machines::force_off(n);
    for (auto& n : names) {
        auto job = finished_job(n, "Shut down VM", 30s);
        ASSERT_TRUE(job) << n;
        EXPECT_EQ(job->result, common::fill(FORCED_TEXT, n));
        EXPECT_EQ(job->state, jobs::JobState::Warned) << n;
        EXPECT_EQ(machines::current_status(n), VmStatus::stopped());
        // The process may vanish a little after the job reports, hence a short wait instead of a
        // single look.
        EXPECT_TRUE(testing_support::eventually([&] { return !machine_testing::process_alive(qemu[n]); }, 5s)) << n;
    }
}

// Stops at the first .json file that does not parse and puts its name in bad. Files with another
// extension are passed over, since a killed save may leave a temporary one behind.
bool every_profile_file_is_whole(const std::filesystem::path& dir, std::string& bad) {
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".json") continue;
        if (!vm_profile::parse(testing_support::read_text(e.path()))) {
            bad = e.path().filename().string();
            return false;
        }
    }
    return true;
}

TEST(Fault, SaveKilledAtRandomMomentsNeverTearsTheProfile) {
    testing_support::TempHome home;
    vm_profile::VmProfile first;
    first.name = "victim";
    first.qcow2_path = "/vm/victim.qcow2";
    first.notes = "the original";
    // The original is on disk before the first kill, so every round has a whole profile to load
    // even if no save has completed yet.
    ASSERT_TRUE(vm_profile::save(first).ok());
    auto dir = vm_profile::vm_dir() / "profiles";
    // Counts the rounds that load something other than the original. Nothing in this test puts the
    // original back, so once a save has gone through, later rounds count as well.
    int rewritten = 0;
    for (int round = 0; round < 40; ++round) {
        platform::Command cmd;
        cmd.program = SAVE_LOOP_PROGRAM;
        // The saving runs in a process of its own, because SIGKILL has to strike in the middle of
        // a save without ending the test.
        auto child = platform::spawn(cmd);
        ASSERT_TRUE(child.ok()) << child.error();
        // The varying delay lets the kills land at different points: during start-up, within a
        // save or between two saves.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + platform::random_below(40)));
        ASSERT_TRUE(platform::kill_process(child->id()));
        (void)child->wait();
        auto loaded = vm_profile::load("victim");
        ASSERT_TRUE(loaded) << "round " << round << ": the profile is no longer readable";
        if (loaded->notes != "the original") {
            ++rewritten;
            // A completed save holds 256 * 1024 = 262144 copies of one character. A short file
            // fails the size check, and a mixture of two saves fails the count below.
            ASSERT_EQ(loaded->notes.size(), 256u * 1024) << "round " << round;
            EXPECT_EQ(std::count(loaded->notes.begin(), loaded->notes.end(), loaded->notes[0]),
                      static_cast<std::ptrdiff_t>(loaded->notes.size()));
        }
        std::string bad;
        ASSERT_TRUE(every_profile_file_is_whole(dir, bad)) << bad;
        // A left-over temporary file must not show up in the list as a second profile.
        ASSERT_EQ(vm_profile::list().size(), 1u);
    }
    EXPECT_GT(rewritten, 0) << "no save ever completed: the kills came too early to prove anything";
    // Left-overs are counted and printed, not asserted: a process ended by SIGKILL gets no chance
    // to remove its temporary file.
    int left_over = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) left_over += e.path().filename() != "victim.json";
    std::printf("%d of 40 kills landed after a completed save; %d temporary files were left behind\n", rewritten,
                left_over);
}

TEST(Fault, SaveOntoAFullDiskKeepsThePreviousProfile) {
    testing_support::TempHome home;
    // Declared after home, so it is destroyed first, while the directory it was mounted on still
    // exists.
    reliability::SmallTmpfs fs(vm_profile::vm_dir(), "256k");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.why_not();
    vm_profile::VmProfile p;
    p.name = "keep";
    p.qcow2_path = "/vm/keep.qcow2";
    p.notes = "before";
    ASSERT_TRUE(vm_profile::save(p).ok());
    // The space is used up only after the first save, so there is a previous profile to lose.
    reliability::fill_up(vm_profile::vm_dir());
    auto bigger = p;
    // 65536 characters are a quarter of the 256k mount, so the save cannot squeeze into a little
    // space left over.
    bigger.notes.assign(64 * 1024, 'n');
    auto saved = vm_profile::save(bigger);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "could not write profile: No space left on device (os error 28)");
    auto loaded = vm_profile::load("keep");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->notes, "before");
    // Unlike a killed save, one that fails is still running and must remove its own temporary
    // file, so here keep.json has to be the sole entry.
    for (auto& e : std::filesystem::directory_iterator(vm_profile::vm_dir() / "profiles"))
        EXPECT_EQ(e.path().filename(), "keep.json") << "a half-written file was left behind";
}

struct Timed {
    std::string name;
    std::string text;  // the error text, or "ok"
    std::chrono::milliseconds took{0};
};

// Blocks the calling thread until the operation ends, so operations that are to overlap each need
// a thread of their own.
template <class T>
Timed timed(std::string name, tasks::Task<T> op) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = tasks::block_on(std::move(op));
    Timed out{std::move(name), "", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - t0)};
    // A bool result carries no error text, so it gets words of its own; the other results say ok
    // or give their error.
    if constexpr (std::is_same_v<T, bool>) out.text = r ? "reachable" : "unreachable";
    else out.text = r ? "ok" : r.error();
    return out;
}

// Takes its own copy, since sorting would disturb the caller's order. With an even count it
// returns the upper of the two middle values, index 25 of 50; the vector must not be empty.
std::chrono::microseconds median(std::vector<std::chrono::microseconds> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(Fault, MonitorThatNeverAnswersFailsEachOperationAfterFiveSecondsAndFramesGoOn) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    testing_support::FakeQmp qmp;
    // The silence starts at the greeting, the first thing a QMP client reads, so every operation
    // stalls before it can send its command.
    qmp.set_greeting({.then = testing_support::FakeQmpAnswer::Then::Hang});

    // A running machine whose monitor is that fake: its shut-down job meets the silence too.
    auto p = make_profile("hung", vm_profile::vm_dir() / "hung.qcow2");
    ASSERT_TRUE(vm_profile::save(p).ok());
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    // The link makes the machine's own socket path lead to the fake, so the shut-down job reaches
    // it without any QEMU running.
    std::filesystem::create_symlink(qmp.socket(), *vm_profile::qmp_socket_path("hung"));
    machines::set_status(machines::shared_for("hung"), VmStatus::running());

    auto app = app::VandryApp::with_defaults();
    std::vector<std::chrono::microseconds> before, during;
    // The 10 ms pause comes after the time is taken, so only the work of update_state is measured.
    auto frame = [&](std::vector<std::chrono::microseconds>& into) {
        auto t0 = std::chrono::steady_clock::now();
        (void)app.update_state(t0);
        into.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
        std::this_thread::sleep_for(10ms);
    };
    for (int i = 0; i < 50; ++i) frame(before);

    auto s = qmp.socket();
    // Sized before the threads start, so each writes its own element and the vector never moves.
    // The indexes passed to run must stay within these nine.
    std::vector<Timed> results(9);
    std::vector<std::thread> ops;
    // i and make are copied because run returns while its thread is still going; results is taken
    // by reference and outlives the joins.
    auto run = [&](int i, auto make) { ops.emplace_back([&results, i, make] { results[i] = make(); }); };
    run(0, [s] { return timed("is_reachable", vm_qmp::is_reachable(s)); });
    run(1, [s] { return timed("query_status", vm_qmp::query_status(s)); });
    run(2, [s] { return timed("system_powerdown", vm_qmp::system_powerdown(s)); });
    run(3, [s] { return timed("quit", vm_qmp::quit(s)); });
    run(4, [s] { return timed("set_spice_ticket", vm_qmp::set_spice_ticket(s, "x", 120)); });
    run(5, [s] { return timed("wake_display", vm_qmp::wake_display(s)); });
    run(6, [s] { return timed("savevm", vm_qmp::savevm(s, "a")); });
    run(7, [s] { return timed("loadvm", vm_qmp::loadvm(s, "a")); });
    run(8, [s] { return timed("delvm", vm_qmp::delvm(s, "a")); });
    machines::stop("hung");
    // Six seconds of frames span the five-second limit, so they also cover the moment when the
    // operations fail and the shut-down job reacts.
    auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) frame(during);
    for (auto& t : ops) t.join();

    for (auto& r : results) {
        // The lower bound allows 100 ms of timing slack under five seconds; the upper one leaves
        // room for a busy computer. The operations run side by side, so each is held to its own
        // limit.
        EXPECT_GE(r.took, 4900ms) << r.name;
        EXPECT_LT(r.took, 9000ms) << r.name;
        if (r.name == "is_reachable") EXPECT_EQ(r.text, "unreachable");
        else EXPECT_EQ(r.text.rfind("QMP read failed: ", 0), 0u) << r.name << ": " << r.text;
    }
    auto job = finished_job("hung", "Shut down VM", 10s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->result, "hung force-killed — the QMP monitor was unreachable");
    auto worst = *std::max_element(during.begin(), during.end());
    std::printf("frame time: median %lld us before, %lld us during (worst %lld us over %zu frames)\n",
                static_cast<long long>(median(before).count()), static_cast<long long>(median(during).count()),
                static_cast<long long>(worst.count()), during.size());
    EXPECT_LT(worst, 1s) << "a frame waited on the monitor";
    // With a 10 ms pause each, six seconds hold at most about 600 frames. One five-second stall
    // would leave time for only about 100, so this check catches it too.
    EXPECT_GT(during.size(), 100u);
}

TEST(Fault, BackupOntoAFullFileSystemFailsAndLeavesNoPartialFile) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    auto disk = home.home() / "big.qcow2";
    platform::Command create;
    create.program = "/usr/bin/qemu-img";
    // Full preallocation makes the file really occupy its 4 MiB. A fresh qcow2 is otherwise far
    // smaller and could fit in the 1 MiB file system below.
    create.args = {"create", "-q", "-f", "qcow2", "-o", "preallocation=full", disk.string(), "4M"};
    auto made = platform::run_capture(create);
    ASSERT_TRUE(made && made->status.success());
    auto backups = vm_profile::vm_dir() / "backups";
    // Only the backups directory is small; the source disk lies outside it and stays readable, so
    // the copy runs out of space on the writing side.
    reliability::SmallTmpfs fs(backups, "1m");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.why_not();
    vm_profile::VmProfile p;
    p.name = "big";
    p.qcow2_path = disk;
    auto r = tasks::block_on(machines::backup_disk(p));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "backup copy failed: No space left on device (os error 28)");
    EXPECT_TRUE(std::filesystem::is_empty(backups)) << "a partial backup was left behind";
}

TEST(Fault, MissingToolsGiveTheirNotFoundMessages) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    auto nowhere = home.home() / "nowhere";
    using tools::Tool;
    // The overrides outlast this test's objects, so the last line of the test clears them again
    // for the tests that follow.
    for (auto t : {Tool::QemuSystem, Tool::QemuImg, Tool::RemoteViewer}) tools::set_override(t, nowhere / tools::file_name(t));
    auto not_found = [&](Tool t) {
        return common::fill("{} not found at {}", tools::file_name(t), (nowhere / tools::file_name(t)).string());
    };
    vm_profile::VmProfile p;
    p.name = "lonely";
    p.qcow2_path = home.home() / "lonely.qcow2";
    // The disk file exists, though empty, so a complaint about a missing disk cannot take the
    // place of the one about the tool.
    testing_support::write_text(p.qcow2_path, "");
    ASSERT_TRUE(vm_profile::save(p).ok());

    struct Case {
        std::string what;
        common::Outcome got;
        Tool tool;
    };
    // The operations return different value types. Only the error matters here, so a success is
    // reduced to "ok" and all of them fit one table.
    auto as_outcome = [](auto r) -> common::Outcome {
        if (!r) return common::err(r.error());
        return std::string("ok");
    };
    std::vector<Case> cases{
        {"disk_info", as_outcome(tasks::block_on(machines::disk_info(p))), Tool::QemuImg},
        {"list_snapshots", as_outcome(tasks::block_on(machines::list_snapshots(p))), Tool::QemuImg},
        {"snapshot_create", tasks::block_on(machines::snapshot_create(p, "a")), Tool::QemuImg},
        {"snapshot_revert", tasks::block_on(machines::snapshot_revert(p, {"a", "-", 0})), Tool::QemuImg},
        {"snapshot_delete", tasks::block_on(machines::snapshot_delete(p, "a")), Tool::QemuImg},
        {"open_or_reopen_viewer", tasks::block_on(machines::open_or_reopen_viewer(p)), Tool::RemoteViewer},
    };
    auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
    // create_vm takes over the sending end; rx is never read but stays in scope, so the receiver
    // is not dropped during the call.
    cases.push_back({"create_vm", tasks::block_on(machines::create_vm({.name = "fresh", .disk_gb = 1}, std::move(tx))),
                     Tool::QemuImg});
    for (auto& c : cases) {
        ASSERT_FALSE(c.got.ok()) << c.what;
        EXPECT_EQ(c.got.error(), not_found(c.tool)) << c.what;
    }
    EXPECT_FALSE(vm_profile::load("fresh")) << "a profile was written for a disk that was never made";

    // start hands back no result, so the failure is read from the finished job and then from the
    // machine's status, which must carry the same text.
    machines::start(p);
    auto job = finished_job("lonely", "Start VM", 10s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->result, not_found(Tool::QemuSystem));
    EXPECT_EQ(machines::current_status("lonely"), VmStatus::failed(not_found(Tool::QemuSystem)));
    // With no QEMU to ask for its models, the list falls back to these two names.
    EXPECT_EQ(machines::list_cpu_models(), (std::vector<std::string>{"qemu64", "host"}));
    for (auto t : {Tool::QemuSystem, Tool::QemuImg, Tool::RemoteViewer}) tools::set_override(t, std::nullopt);
}

// A QEMU this program did not start holds a machine's disk: by the same path it is a left-over
// and makes way for the start; by another spelling of the path it is left alone and the start
// fails with QEMU's own words; a QEMU on another disk is never touched.
TEST(Fault, DiskHeldByAQemuThisProgramDidNotStart) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    auto same = make_profile("same", home.home() / "vms" / "same.qcow2");
    auto spelled = make_profile("spelled", home.home() / "vms" / "spelled.qcow2");
    auto other_disk = home.home() / "vms" / "other.qcow2";
    testing_support::make_qcow2(other_disk);
    // alias/spelled.qcow2 and vms/spelled.qcow2 are one file under two path texts, so QEMU's lock
    // sees a conflict where a comparison of the texts sees none.
    std::filesystem::create_directory_symlink(home.home() / "vms", home.home() / "alias");

    reliability::ForgetMachines forget{{"same", "spelled"}};
    // The three hand-started QEMUs come before both starts, so they already have the disks when
    // the program wants them.
    auto holder_same = machine_testing::start_hand_qemu(same.qcow2_path);
    auto holder_spelled = machine_testing::start_hand_qemu(home.home() / "alias" / "spelled.qcow2");
    auto bystander = machine_testing::start_hand_qemu(other_disk);

    machines::start(same);
    machines::start(spelled);
    auto started = finished_job("same", "Start VM", 30s);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->result, "same is running");
    // An empty optional from try_wait means the process is still running; a value means it has
    // exited.
    EXPECT_TRUE(testing_support::eventually([&] { return holder_same.try_wait()->has_value(); }, 5s))
        << "the left-over on the same disk was not cleared away";

    ASSERT_TRUE(testing_support::eventually(
        [&] { return machines::current_status("spelled").kind == VmStatus::Kind::Failed; }, 15s));
    auto why = machines::current_status("spelled").message;
    EXPECT_EQ(why.rfind("QEMU exited with code 1. QEMU said: ", 0), 0u) << why;
    // Only the fixed part of QEMU's message is looked for, so the text around it may vary.
    EXPECT_NE(why.find("Failed to get \"write\" lock"), std::string::npos) << why;

    // Looked at last, after both starts have settled, so a kill made anywhere along the way would
    // show.
    EXPECT_FALSE(holder_spelled.try_wait()->has_value()) << "a QEMU on another spelling of the path was killed";
    EXPECT_FALSE(bystander.try_wait()->has_value()) << "a QEMU on another disk was touched";
}

}  // namespace
