// Shutting machines down on real QEMU, the escalation from the power button to "quit" to a kill,
// and adoption of a QEMU that this program did not start.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "machine_support.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "support/fake_qmp.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "machines/adoption.hpp"
#include "machines/checkpoints.hpp"
#include "machines/health.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "machines/stats.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::make_profile;
using testing_support::eventually;
using Kind = machines::VmStatus::Kind;

using machine_testing::is_status;

constexpr const char* FORCED_PREFIX = "{} forced off — ";

class Power : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    // Machines outlive whoever started them; the ones this test started end with it.
    void TearDown() override {
        for (auto* vm : machines::all_records()) vm->child.set(std::nullopt);
    }

    void start_and_wait(const vm_profile::VmProfile& p) {
        machines::start(p);
        auto job = finished_job(p.name, "Start VM", 30s);
        ASSERT_TRUE(job);
        ASSERT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    }

    // Stops the machine and checks what every shut-down leaves behind.
    std::string stop_and_check(const vm_profile::VmProfile& p, platform::Pid pid, std::chrono::seconds limit) {
        machines::stop(p.name);
        EXPECT_TRUE(is_status(p.name, Kind::ShuttingDown) || is_status(p.name, Kind::Stopped));
        return check_stopped(p, pid, limit);
    }

    // A QEMU whose monitor cannot be reached: the shut-down says so and waits, QEMU untouched, until
    // the user's Force Off. The result of the forced stop, checked as every shut-down's.
    std::string stop_unreachable_then_force_off(const vm_profile::VmProfile& p, platform::Pid pid,
                                                std::chrono::seconds limit) {
        machines::stop(p.name);
        auto& vm = machines::shared_for(p.name);
        EXPECT_TRUE(
            eventually([&] { return vm.shutdown_wait.load() == machines::ShutdownWait::Unreachable; }, 15s));
        EXPECT_EQ(machines::current_status(p.name),
                  machines::VmStatus::shutting_down(machines::UNREACHABLE_MONITOR_NOTE));
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(machine_testing::process_alive(pid)) << "ended without the user's word";
        EXPECT_TRUE(is_status(p.name, Kind::ShuttingDown));
        machines::force_off(p.name);
        return check_stopped(p, pid, limit);
    }

    // Waits for the shut-down's result and checks what every shut-down leaves behind: only the
    // guest's own power-off is a plain success, every other ending is reported Warned.
    std::string check_stopped(const vm_profile::VmProfile& p, platform::Pid pid, std::chrono::seconds limit) {
        auto job = finished_job(p.name, "Shut down VM", limit);
        if (!job) {
            ADD_FAILURE() << "no shut-down result";
            return {};
        }
        const bool clean = job->result.find(" shut down cleanly ") != std::string::npos;
        EXPECT_EQ(job->state, clean ? jobs::JobState::Succeeded : jobs::JobState::Warned) << job->result;
        EXPECT_TRUE(is_status(p.name, Kind::Stopped));
        auto& vm = machines::shared_for(p.name);
        EXPECT_FALSE(vm.child.lock()->has_value());
        EXPECT_FALSE(vm.adopted_pid.get());
        EXPECT_FALSE(vm.started_at.get());
        EXPECT_FALSE(std::filesystem::exists(*vm_profile::qmp_socket_path(p.name)));
        EXPECT_TRUE(eventually([&] { return !machine_testing::process_alive(pid); }, 5s));
        // A killed QEMU's main thread is gone a moment before its other threads, which still hold
        // the image's lock.
        std::string report;
        EXPECT_TRUE(eventually([&] { return machine_testing::image_is_clean(p.qcow2_path, &report); }, 5s)) << report;
        return job->result;
    }

    testing_support::TempHome home;
};

// A guest without an operating system does not listen to the power button: the shut-down says so
// at once, then waits however long it takes, past the patience and through many probes, and ends
// QEMU only on the user's Force Off; the console viewer was closed first.
TEST_F(Power, GuestDeafToAcpiIsEndedOnlyByForceOff) {
    machines::testing::set_acpi_patience(2s);
    auto p = make_profile("deaf", home.home() / "vms" / "deaf.qcow2");
    start_and_wait(p);
    auto& vm = machines::shared_for("deaf");
    auto pid = vm.child.lock()->value().id();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*vm_profile::qmp_socket_path("deaf")); }, 10s));

    platform::Command viewer;
    viewer.program = testing_support::helper_program();
    viewer.env_set = {{"FAKE_SLEEP_MS", "120000"}};
    auto viewer_child = platform::spawn(viewer);
    ASSERT_TRUE(viewer_child.ok());
    auto viewer_pid = viewer_child->id();
    vm.viewer.set(std::move(*viewer_child));
    auto generation = vm.viewer_generation.load();

    machines::stop("deaf");
    ASSERT_TRUE(eventually([&] { return vm.shutdown_wait.load() == machines::ShutdownWait::Deaf; }, 10s));
    EXPECT_EQ(machines::current_status("deaf"), machines::VmStatus::shutting_down(machines::DEAF_GUEST_NOTE));
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(is_status("deaf", Kind::ShuttingDown));
    EXPECT_EQ(vm.shutdown_wait.load(), machines::ShutdownWait::Deaf) << "a deaf guest is not merely late";
    EXPECT_TRUE(machine_testing::process_alive(pid)) << "nobody chose Force Off";
    EXPECT_FALSE(finished_job("deaf", "Shut down VM", 0s));

    machines::force_off("deaf");
    auto result = check_stopped(p, pid, 20s);
    EXPECT_EQ(result, "deaf forced off — QEMU was ended without waiting for the guest to shut down, like pulling the "
                      "power cord: whatever the guest had not written to its disk is lost");
    EXPECT_EQ(vm.viewer_generation.load(), generation + 1);
    EXPECT_FALSE(vm.viewer.lock()->has_value());
    EXPECT_FALSE(machine_testing::process_alive(viewer_pid));
    machines::testing::set_acpi_patience(std::nullopt);
}

// A guest that takes 40 s to power off, with the real 30 s patience: at 30 s the shut-down says it
// is overdue (the rail then asks), QEMU is left alone, and the guest's own power-off ends the job
// as a clean one.
TEST_F(Power, GuestPoweringOffLateIsWaitedForAndNeverEnded) {
    auto serial = home.home() / "serial.log";
    auto guest = machine_testing::acpi_guest_profile("late", home.home(), serial, "vandry.off_delay=40");
    if (!guest) GTEST_SKIP() << "no ACPI test guest; tests/machines/make_acpi_guest.sh builds it";
    auto p = *guest;
    start_and_wait(p);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    auto& vm = machines::shared_for("late");
    auto pid = vm.child.lock()->value().id();
    ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial).find("ready") != std::string::npos; }, 35s))
        << "the guest did not come up";
    auto asked = std::chrono::steady_clock::now();
    machines::stop("late");
    ASSERT_TRUE(eventually([&] { return vm.shutdown_wait.load() != machines::ShutdownWait::Asked; }, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, machines::ACPI_PATIENCE);
    EXPECT_EQ(vm.shutdown_wait.load(), machines::ShutdownWait::Overdue);
    EXPECT_EQ(machines::current_status("late"), machines::VmStatus::shutting_down("still shutting down after 30 s"));
    EXPECT_TRUE(machine_testing::process_alive(pid));
    EXPECT_NE(testing_support::read_text(serial).find("shutting down slowly"), std::string::npos);
    auto result = check_stopped(p, pid, 40s);
    EXPECT_EQ(result, "late shut down cleanly (guest acknowledged ACPI power-off)");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 40s);
    EXPECT_NE(testing_support::read_text(serial).find("powering off"), std::string::npos);
}

// A guest still booting does not hear the button yet, and QEMU drops the press: the shut-down says
// so, and once the guest listens it is pressed again and powers off by itself.
TEST_F(Power, GuestStillBootingIsPressedAgainOnceItListens) {
    auto serial = home.home() / "serial.log";
    auto guest = machine_testing::acpi_guest_profile("booting", home.home(), serial, "vandry.button_delay=8");
    if (!guest) GTEST_SKIP() << "no ACPI test guest; tests/machines/make_acpi_guest.sh builds it";
    auto p = *guest;
    start_and_wait(p);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    auto& vm = machines::shared_for("booting");
    auto pid = vm.child.lock()->value().id();
    machines::stop("booting");
    ASSERT_TRUE(eventually([&] { return vm.shutdown_wait.load() == machines::ShutdownWait::Deaf; }, 10s));
    EXPECT_EQ(testing_support::read_text(serial).find("ready"), std::string::npos) << "deaf while it boots";
    auto result = check_stopped(p, pid, 60s);
    EXPECT_EQ(result, "booting shut down cleanly (guest acknowledged ACPI power-off)");
    EXPECT_NE(testing_support::read_text(serial).find("powering off"), std::string::npos);
}

// Force Off cuts the wait for a guest that ignores the power button short: the monitor's quit
// ends QEMU within moments, and the job says it was forced.
TEST_F(Power, ForceOffEndsTheWaitForTheGuest) {
    auto p = make_profile("forced", home.home() / "vms" / "forced.qcow2");
    start_and_wait(p);
    auto pid = machines::shared_for("forced").child.lock()->value().id();
    machines::force_off("forced");  // not shutting down: nothing happens
    EXPECT_FALSE(machines::shared_for("forced").force_off.load());
    machines::stop("forced");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(is_status("forced", Kind::ShuttingDown));
    auto asked = std::chrono::steady_clock::now();
    machines::force_off("forced");
    auto job = finished_job("forced", "Shut down VM", 15s);
    ASSERT_TRUE(job) << "still waiting for the guest";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_EQ(job->state, jobs::JobState::Warned) << "forced, never a plain success";
    EXPECT_EQ(job->result,
              "forced forced off — QEMU was ended without waiting for the guest to shut down, like pulling the power "
              "cord: whatever the guest had not written to its disk is lost");
    EXPECT_TRUE(is_status("forced", Kind::Stopped));
    EXPECT_TRUE(eventually([&] { return !machine_testing::process_alive(pid); }, 5s));
    std::string report;
    EXPECT_TRUE(eventually([&] { return machine_testing::image_is_clean(p.qcow2_path, &report); }, 5s)) << report;
}

// A shut-down the last run of the program left unfinished (its marker still beside the monitor)
// is found when the scan adopts the machine, and finishing it clears it; a machine whose QEMU is
// gone has nothing to finish, and a fresh start leaves no earlier shut-down behind.
TEST_F(Power, AShutDownLeftUnfinishedIsOfferedAgainAtAdoption) {
    auto p = make_profile("left", home.home() / "vms" / "left.qcow2");
    auto gone = make_profile("gone", home.home() / "vms" / "gone.qcow2");
    auto fresh = make_profile("fresh", home.home() / "vms" / "fresh.qcow2");
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    for (const auto* m : {&p, &gone, &fresh})
        ASSERT_TRUE(platform::write_private_file(vm_profile::shutdown_marker_path(m->name), m->name));
    auto qemu = machine_testing::start_hand_qemu(p.qcow2_path, {});

    tasks::block_on_void(machines::poll_background({p, gone}));
    ASSERT_TRUE(is_status("left", Kind::Running));
    EXPECT_TRUE(machines::shared_for("left").unfinished_shutdown);
    EXPECT_FALSE(machines::shared_for("gone").unfinished_shutdown);
    EXPECT_FALSE(std::filesystem::exists(vm_profile::shutdown_marker_path("gone")));

    stop_unreachable_then_force_off(p, qemu.id(), 20s);
    EXPECT_FALSE(machines::shared_for("left").unfinished_shutdown);
    EXPECT_FALSE(std::filesystem::exists(vm_profile::shutdown_marker_path("left")));

    machines::shared_for("fresh").unfinished_shutdown = true;
    start_and_wait(fresh);
    EXPECT_FALSE(machines::shared_for("fresh").unfinished_shutdown);
    EXPECT_FALSE(std::filesystem::exists(vm_profile::shutdown_marker_path("fresh")));
}

// A QEMU started by hand on a profile's disk is taken over by the scan and sampled through its
// process id. With no monitor to ask, Shut Down waits for Force Off, which tells QEMU by that id to
// end, and it does so by itself.
TEST_F(Power, HandStartedQemuIsAdoptedSampledAndAskedToEndByPid) {
    auto p = make_profile("hand", home.home() / "vms" / "hand.qcow2");
    auto log = home.home() / "hand-stderr.log";
    auto qemu = machine_testing::start_hand_qemu(p.qcow2_path, {.stderr_file = log});
    auto pid = qemu.id();

    tasks::block_on_void(machines::poll_background({p}));
    EXPECT_TRUE(is_status("hand", Kind::Running));
    auto& vm = machines::shared_for("hand");
    EXPECT_EQ(vm.adopted_pid.get(), pid);
    EXPECT_EQ(vm.accelerator.get(), testing_support::test_accelerator()) << "read from its command line";
    auto started = vm.started_at.get();
    ASSERT_TRUE(started);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *started), 60s);

    machines::ensure_stats_task_started();
    EXPECT_TRUE(eventually(
        [&] {
            auto h = machines::history("hand");
            return !h.empty() && h.back().rss_bytes > 0;
        },
        5s));
    EXPECT_GT(machines::stats("hand").rss_bytes, 0u);

    // A second scan leaves a running machine alone.
    tasks::block_on_void(machines::poll_background({p}));
    EXPECT_EQ(vm.adopted_pid.get(), pid);

    auto result = stop_unreachable_then_force_off(p, pid, 20s);
    EXPECT_EQ(result.rfind(common::fill(FORCED_PREFIX, "hand"), 0), 0u) << result;
    common::Result<std::optional<platform::ExitStatus>> status = qemu.try_wait();
    ASSERT_TRUE(eventually([&] { return (status = qemu.try_wait()).ok() && status->has_value(); }, 5s));
    EXPECT_FALSE((*status)->signaled) << "no kill was needed";
    EXPECT_NE(testing_support::read_text(log).find("terminating on signal 15"), std::string::npos)
        << testing_support::read_text(log);
}

// A QEMU this program started, whose profile is gone, is taken over under its own name by the
// scan, so it stays listed and can be shut down; a QEMU merely named alike but serving no monitor
// of this program is not.
TEST_F(Power, QemuWhoseProfileIsGoneIsAdoptedAndShutDown) {
    auto p = make_profile("lost", home.home() / "vms" / "lost.qcow2");
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    auto qemu = machine_testing::start_hand_qemu(
        p.qcow2_path, {.qmp_socket = *vm_profile::qmp_socket_path("lost"), .extra = {"-name", "lost"}});
    auto stray_disk = home.home() / "vms" / "stray.qcow2";
    make_profile("stray", stray_disk);
    auto stray = machine_testing::start_hand_qemu(stray_disk, {.extra = {"-name", "stray"}});

    tasks::block_on_void(machines::poll_background({}));
    EXPECT_TRUE(is_status("lost", Kind::Running));
    EXPECT_EQ(machines::shared_for("lost").adopted_pid.get(), qemu.id());
    EXPECT_TRUE(is_status("stray", Kind::Stopped));
    EXPECT_EQ(machines::active_names(), std::vector<std::string>{"lost"});

    machines::stop("lost");
    ASSERT_TRUE(eventually(
        [&] { return machines::shared_for("lost").shutdown_wait.load() == machines::ShutdownWait::Deaf; }, 10s));
    machines::force_off("lost");
    auto result = check_stopped(p, qemu.id(), 20s);
    EXPECT_EQ(result.rfind("lost forced off — ", 0), 0u) << result;
    EXPECT_TRUE(machine_testing::process_alive(stray.id())) << "only the machine's own QEMU is ended";
}

TEST_F(Power, AdoptedQemuKilledFromOutsideFails) {
    auto p = make_profile("outside", home.home() / "vms" / "outside.qcow2");
    auto qemu = machine_testing::start_hand_qemu(p.qcow2_path);
    tasks::block_on_void(machines::poll_background({p}));
    ASSERT_TRUE(is_status("outside", Kind::Running));
    ASSERT_TRUE(platform::kill_process(qemu.id()));
    ASSERT_TRUE(eventually([&] { return is_status("outside", Kind::Failed); }, 5s));
    EXPECT_EQ(machines::current_status("outside").message.rfind(
                  "stopped by something outside this app (adopted, not started here). ", 0),
              0u);
    EXPECT_FALSE(machines::shared_for("outside").adopted_pid.get());
}

// A machine whose monitor is gone while its QEMU runs on: the power-down request finds no monitor,
// the shut-down waits for Force Off, and QEMU, told to end, closes its image and exits by itself.
TEST_F(Power, QemuWithoutMonitorIsAskedToEndBeforeAnyKill) {
    auto p = make_profile("dead", home.home() / "vms" / "dead.qcow2");
    start_and_wait(p);
    auto& vm = machines::shared_for("dead");
    auto pid = vm.child.lock()->value().id();
    auto socket = *vm_profile::qmp_socket_path("dead");
    // Up and answering, so it has set up its signal handling too.
    ASSERT_TRUE(eventually([&] { return tasks::block_on(vm_qmp::query_status(socket)).ok(); }, 20s));
    std::filesystem::remove(socket);  // the monitor is unreachable
    auto result = stop_unreachable_then_force_off(p, pid, 20s);
    EXPECT_EQ(result.rfind(common::fill(FORCED_PREFIX, "dead"), 0), 0u) << result;
    auto log = machines::tail_qemu_stderr("dead").value_or("");
    EXPECT_NE(log.find("terminating on signal 15"), std::string::npos) << log;
}

// A machine whose QEMU has already died while it still read Running: nothing is left to ask.
TEST_F(Power, DeadQemuStillMarkedRunningIsForceKilled) {
    auto p = make_profile("gone", home.home() / "vms" / "gone.qcow2");
    start_and_wait(p);
    auto& vm = machines::shared_for("gone");
    auto pid = vm.child.lock()->value().id();
    ASSERT_TRUE(platform::kill_process(pid));
    // Ended as a whole, all its threads too, not only gone from the process list.
    ASSERT_TRUE(eventually(
        [&] {
            auto ended = vm.child.lock()->value().try_wait();
            return ended && ended->has_value();
        },
        5s));
    auto result = stop_and_check(p, pid, 20s);
    EXPECT_EQ(result, "gone force-killed — the QMP monitor was unreachable");
}

// The forced stop asks first; only a process that is still there after the grace is killed. The
// helper stands in for QEMU as the machine's child, with no monitor socket at all, so Shut Down
// waits for the user's Force Off before anything is ended.
TEST_F(Power, ForcedStopKillsOnlyWhatOutlastsTheRequest) {
    struct Case {
        const char* name;
        bool ignores_term;
    };
    for (Case c : {Case{"polite", false}, Case{"stubborn", true}}) {
        SCOPED_TRACE(c.name);
        auto notes = home.home() / (std::string(c.name) + ".terms");
        platform::Command cmd;
        cmd.program = testing_support::helper_program();
        cmd.env_set = {{"FAKE_SLEEP_MS", "120000"}};
        if (c.ignores_term) cmd.env_set.push_back({"FAKE_TERM_NOTE", notes.string()});
        auto child = platform::spawn(cmd);
        ASSERT_TRUE(child.ok()) << child.error();
        auto pid = child->id();
        // The helper creates the file once it is ready to live through the request.
        if (c.ignores_term) {
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(notes); }, 10s));
        }
        auto& vm = machines::shared_for(c.name);
        vm.child.set(std::move(*child));
        machines::set_status(vm, machines::VmStatus::running());

        machines::stop(c.name);
        ASSERT_TRUE(eventually(
            [&] { return machines::shared_for(c.name).shutdown_wait.load() == machines::ShutdownWait::Unreachable; },
            15s));
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(machine_testing::process_alive(pid)) << "ended without the user's word";
        auto began = std::chrono::steady_clock::now();
        machines::force_off(c.name);
        auto job = finished_job(c.name, "Shut down VM", 40s);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->state, jobs::JobState::Warned);
        EXPECT_TRUE(is_status(c.name, Kind::Stopped));
        EXPECT_FALSE(machine_testing::process_alive(pid));
        EXPECT_EQ(job->result.rfind(common::fill(FORCED_PREFIX, c.name), 0), 0u) << job->result;
        if (c.ignores_term) {
            EXPECT_GE(std::chrono::steady_clock::now() - began, machines::END_GRACE);
            EXPECT_EQ(testing_support::read_text(notes), "SIGTERM\n") << "asked once before the kill";
        } else {
            EXPECT_LT(std::chrono::steady_clock::now() - began, machines::END_GRACE) << "it ended when asked";
        }
    }
}

// A monitor that takes the connection and says nothing, as QEMU's does while it saves a
// checkpoint: the shut-down first waits for the machine's checkpoint job, then keeps trying the
// silent monitor, and in the end leaves QEMU running and watched instead of killing it.
TEST_F(Power, SilentMonitorDuringCheckpointIsWaitedForAndNeverKilled) {
    testing_support::FakeQmp qmp;
    qmp.set_greeting({.then = testing_support::FakeQmpAnswer::Then::Hang});
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    std::filesystem::create_symlink(qmp.socket(), *vm_profile::qmp_socket_path("busy"));

    platform::Command cmd;
    cmd.program = testing_support::helper_program();
    cmd.env_set = {{"FAKE_SLEEP_MS", "120000"}};
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    auto pid = child->id();
    auto& vm = machines::shared_for("busy");
    vm.child.set(std::move(*child));
    machines::set_status(vm, machines::VmStatus::running());
    tasks::spawn(machines::watch_health("busy"));

    struct Patience {
        Patience() { machines::testing::set_monitor_patience(8s); }
        ~Patience() { machines::testing::set_monitor_patience(std::nullopt); }
    } patience;
    auto checkpoint = jobs::push(jobs::JobKind::Checkpoint, "busy", "Checkpoint 'snap'");
    machines::stop("busy");
    // Well past the monitor's 5-second time-out: still waiting, nothing killed.
    std::this_thread::sleep_for(7s);
    EXPECT_TRUE(is_status("busy", Kind::ShuttingDown));
    EXPECT_FALSE(finished_job("busy", "Shut down VM", 0s));
    EXPECT_TRUE(machine_testing::process_alive(pid));
    EXPECT_EQ(machines::job_in_the_way(jobs::snapshot(), "busy"), "Checkpoint 'snap'");

    jobs::finish(checkpoint, common::Outcome(std::string("done")));
    auto job = finished_job("busy", "Shut down VM", 60s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Failed);
    EXPECT_EQ(job->result.rfind("busy is still running — its QMP monitor took the connection but did not answer "
                                "for 8s",
                                0),
              0u)
        << job->result;
    EXPECT_TRUE(is_status("busy", Kind::Running));
    EXPECT_TRUE(machine_testing::process_alive(pid));
    EXPECT_TRUE(vm.child.lock()->has_value());
    EXPECT_TRUE(std::filesystem::exists(*vm_profile::qmp_socket_path("busy")));

    // Still watched: when the process goes, the machine reads Failed.
    ASSERT_TRUE(platform::kill_process(pid));
    EXPECT_TRUE(eventually([] { return is_status("busy", Kind::Failed); }, 20s));
}

// A real live checkpoint of a guest whose memory is not zero, long enough to outlast the
// monitor's time-out: Shut Down pressed half a second into it waits for the save, which is kept,
// and then shuts down without leaving the image damaged.
TEST_F(Power, ShutDownDuringARealLiveCheckpointWaitsForIt) {
    constexpr std::uint32_t RAM_MB = 3072;
    auto ram = home.home() / "ram.bin";
    {
        // Memory backed by a file of non-zero bytes: savevm has to write every page of it.
        std::ofstream out(ram, std::ios::binary);
        std::string mib(1 << 20, '\xab');
        for (std::uint32_t i = 0; i < RAM_MB; ++i) out.write(mib.data(), static_cast<std::streamsize>(mib.size()));
        ASSERT_TRUE(out.good());
    }
    auto wrapper = home.home() / "qemu-full-ram";
    testing_support::write_text(wrapper, common::fill("#!/bin/bash\nexec /usr/bin/qemu-system-x86_64 \"$@\" -object "
                                                      "memory-backend-file,id=ram0,size={}M,mem-path='{}',share=off "
                                                      "-machine memory-backend=ram0\n",
                                                      RAM_MB, ram.string()));
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    tools::set_override(tools::Tool::QemuSystem, wrapper);
    auto p = make_profile("saving", home.home() / "vms" / "saving.qcow2");
    p.ram_mb = RAM_MB;
    start_and_wait(p);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    auto pid = machines::shared_for("saving").child.lock()->value().id();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*vm_profile::qmp_socket_path("saving")); }, 10s));

    jobs::run(jobs::JobKind::Checkpoint, "saving", "Checkpoint 'live'", machines::snapshot_create(p, "live"));
    std::this_thread::sleep_for(500ms);
    machines::stop("saving");
    // The guest has no operating system to hear the button; the press comes after the checkpoint.
    ASSERT_TRUE(eventually(
        [&] { return machines::shared_for("saving").shutdown_wait.load() == machines::ShutdownWait::Deaf; }, 100s));
    auto saved = finished_job("saving", "Checkpoint 'live'", 0s);
    machines::force_off("saving");
    auto result = check_stopped(p, pid, 20s);
    EXPECT_EQ(result,
              "saving forced off — QEMU was ended without waiting for the guest to shut down, like pulling the power "
              "cord: whatever the guest had not written to its disk is lost — it first waited for \"Checkpoint "
              "'live'\" to finish");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->state, jobs::JobState::Succeeded) << saved->result;
    std::printf("the live checkpoint took %.1f s\n", std::chrono::duration<double>(*saved->elapsed).count());
    auto info =
        platform::run_capture({.program = "/usr/bin/qemu-img", .args = {"snapshot", "-l", p.qcow2_path.string()}});
    ASSERT_TRUE(info.ok());
    EXPECT_NE(info->out.find("live"), std::string::npos) << info->out;
}

// The tiny guest loads the ACPI button driver and powers off when the button is pressed.
TEST_F(Power, GuestAnsweringAcpiShutsDownCleanly) {
    auto serial = home.home() / "serial.log";
    auto guest = machine_testing::acpi_guest_profile("acpi", home.home(), serial);
    if (!guest) GTEST_SKIP() << "no ACPI test guest; tests/machines/make_acpi_guest.sh builds it";
    auto p = *guest;
    start_and_wait(p);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    auto pid = machines::shared_for("acpi").child.lock()->value().id();
    ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial).find("ready") != std::string::npos; }, 35s))
        << "the guest did not come up";
    auto result = stop_and_check(p, pid, 20s);
    EXPECT_EQ(result, "acpi shut down cleanly (guest acknowledged ACPI power-off)");
    EXPECT_NE(testing_support::read_text(serial).find("powering off"), std::string::npos);
}

}  // namespace
