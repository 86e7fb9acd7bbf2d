// The real program: a machine it starts keeps running after it ends, and its next run adopts that
// machine instead of starting (and so killing) it again, even though it is marked for automatic
// start.
#include <gtest/gtest.h>

#include <thread>

#include "machine_support.hpp"
#include "platform/paths.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "machines/adoption.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace std::chrono_literals;

platform::Child run_vandry() {
    platform::Command cmd;
    cmd.program = VANDRY_BINARY;
    auto child = platform::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

TEST(Startup, RunningMachineOutlivesTheProgramAndIsAdoptedByItsNextRun) {
    if (!platform::env("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    testing_support::TempHome home;
    auto p = machine_testing::make_profile("keeper", vm_profile::vm_dir() / "keeper.qcow2");
    p.auto_start = true;
    ASSERT_TRUE(vm_profile::save(p).ok());

    auto first = run_vandry();
    std::vector<platform::Pid> running;
    ASSERT_TRUE(testing_support::eventually(
        [&] { return (running = machine_testing::qemus_running(p.qcow2_path)).size() == 1; }, 30s))
        << "the first run did not start the machine";
    auto qemu = running[0];
    struct KillAtEnd {
        platform::Pid pid;
        ~KillAtEnd() { (void)platform::kill_process(pid); }
    } first_qemu{qemu};
    (void)first.terminate();
    (void)first.wait();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(machine_testing::process_alive(qemu)) << "the machine ended with the program";

    auto second = run_vandry();
    // A start would clear the running QEMU away as a left-over within a second or two.
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(second.try_wait()->has_value()) << "the second run ended early";
    EXPECT_EQ(machine_testing::qemus_running(p.qcow2_path), std::vector<platform::Pid>{qemu});
    (void)second.terminate();
    (void)second.wait();
    for (auto pid : machine_testing::qemus_running(p.qcow2_path)) (void)platform::kill_process(pid);
}

// The same start-up order inside this process: one scan, then the automatic starts.
TEST(Startup, ScanBeforeAutoStartLeavesARunningMachineAlone) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    auto p = machine_testing::make_profile("auto", vm_profile::vm_dir() / "auto.qcow2");
    p.auto_start = true;
    ASSERT_TRUE(vm_profile::save(p).ok());
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    auto qemu = machine_testing::start_hand_qemu(p.qcow2_path, {*vm_profile::qmp_socket_path("auto"), {}});

    tasks::block_on_void(machines::poll_background(vm_profile::list()));
    for (auto& profile : vm_profile::list())
        if (profile.auto_start) machines::start(profile);

    EXPECT_EQ(machines::current_status("auto"), machines::VmStatus::running());
    EXPECT_EQ(machines::shared_for("auto").adopted_pid.get(), qemu.id());
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(qemu.try_wait()->has_value());
    EXPECT_EQ(machine_testing::qemus_running(p.qcow2_path), std::vector<platform::Pid>{qemu.id()});
    for (auto& j : jobs::snapshot()) EXPECT_NE(j.target, "auto") << j.description;
}

}  // namespace
