// Shutting machines down on real QEMU, the escalation from the power button to "quit" to a kill,
// and adoption of a QEMU that this program did not start.
#include <gtest/gtest.h>

#include "machine_support.hpp"
#include "platform/process_table.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "vandry/adoption.hpp"
#include "vandry/power.hpp"
#include "vandry/registry.hpp"
#include "vandry/stats.hpp"
#include "vm_profile/locations.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::make_profile;
using testing_support::eventually;
using Kind = vandry::VmStatus::Kind;

bool is_status(const std::string& name, Kind k) { return vandry::current_status(name).kind == k; }

class Power : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    // Machines outlive whoever started them; the ones this test started end with it.
    void TearDown() override {
        for (auto* vm : vandry::all_records()) vm->child.set(std::nullopt);
    }

    void start_and_wait(const vm_profile::VmProfile& p) {
        vandry::start(p);
        auto job = finished_job(p.name, "Start VM", 30s);
        ASSERT_TRUE(job);
        ASSERT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    }

    // Stops the machine and checks what every shut-down leaves behind.
    std::string stop_and_check(const vm_profile::VmProfile& p, platform::Pid pid, std::chrono::seconds limit) {
        vandry::stop(p.name);
        EXPECT_TRUE(is_status(p.name, Kind::ShuttingDown) || is_status(p.name, Kind::Stopped));
        auto job = finished_job(p.name, "Shut down VM", limit);
        if (!job) {
            ADD_FAILURE() << "no shut-down result";
            return {};
        }
        EXPECT_EQ(job->state, jobs::JobState::Succeeded);
        EXPECT_TRUE(is_status(p.name, Kind::Stopped));
        auto& vm = vandry::shared_for(p.name);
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

// A guest without an operating system never answers the power button: after 30 probes the
// monitor's "quit" ends it, and the console viewer was closed first.
TEST_F(Power, GuestIgnoringAcpiIsStoppedViaQuit) {
    auto p = make_profile("deaf", home.home() / "vms" / "deaf.qcow2");
    start_and_wait(p);
    auto& vm = vandry::shared_for("deaf");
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

    auto began = std::chrono::steady_clock::now();
    auto result = stop_and_check(p, pid, 60s);
    EXPECT_EQ(result,
              "deaf stopped via monitor quit — the guest did not acknowledge ACPI shutdown within 30s, so its "
              "filesystems were not unmounted cleanly");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(vm.viewer_generation.load(), generation + 1);
    EXPECT_FALSE(vm.viewer.lock()->has_value());
    EXPECT_FALSE(machine_testing::process_alive(viewer_pid));
}

// A QEMU started by hand on a profile's disk is taken over by the scan, sampled through its
// process id, and, with no monitor to ask, killed by that id.
TEST_F(Power, HandStartedQemuIsAdoptedSampledAndKilledByPid) {
    auto p = make_profile("hand", home.home() / "vms" / "hand.qcow2");
    auto qemu = machine_testing::start_hand_qemu(p.qcow2_path);
    auto pid = qemu.id();

    runtime::block_on_void(vandry::poll_background({p}));
    EXPECT_TRUE(is_status("hand", Kind::Running));
    auto& vm = vandry::shared_for("hand");
    EXPECT_EQ(vm.adopted_pid.get(), pid);
    auto started = vm.started_at.get();
    ASSERT_TRUE(started);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *started), 60s);

    vandry::ensure_stats_task_started();
    EXPECT_TRUE(eventually(
        [&] {
            auto h = vandry::history("hand");
            return !h.empty() && h.back().rss_bytes > 0;
        },
        5s));
    EXPECT_GT(vandry::stats("hand").rss_bytes, 0u);

    // A second scan leaves a running machine alone.
    runtime::block_on_void(vandry::poll_background({p}));
    EXPECT_EQ(vm.adopted_pid.get(), pid);

    auto result = stop_and_check(p, pid, 20s);
    EXPECT_EQ(result, "hand force-killed — the QMP monitor was unreachable");
    common::Result<std::optional<platform::ExitStatus>> status = qemu.try_wait();
    ASSERT_TRUE(eventually([&] { return (status = qemu.try_wait()).ok() && status->has_value(); }, 5s));
    EXPECT_EQ((*status)->code, -9);
}

TEST_F(Power, AdoptedQemuKilledFromOutsideFails) {
    auto p = make_profile("outside", home.home() / "vms" / "outside.qcow2");
    auto qemu = machine_testing::start_hand_qemu(p.qcow2_path);
    runtime::block_on_void(vandry::poll_background({p}));
    ASSERT_TRUE(is_status("outside", Kind::Running));
    ASSERT_TRUE(platform::kill_process(qemu.id()));
    ASSERT_TRUE(eventually([&] { return is_status("outside", Kind::Failed); }, 5s));
    EXPECT_EQ(vandry::current_status("outside").message.rfind(
                  "stopped by something outside this app (adopted, not started here). ", 0),
              0u);
    EXPECT_FALSE(vandry::shared_for("outside").adopted_pid.get());
}

// A machine whose QEMU died while it still read Running: the power-down request finds no monitor.
TEST_F(Power, DeadQemuStillMarkedRunningIsForceKilled) {
    auto p = make_profile("dead", home.home() / "vms" / "dead.qcow2");
    start_and_wait(p);
    auto& vm = vandry::shared_for("dead");
    auto pid = vm.child.lock()->value().id();
    std::filesystem::remove(*vm_profile::qmp_socket_path("dead"));  // the monitor is unreachable
    auto result = stop_and_check(p, pid, 20s);
    EXPECT_EQ(result, "dead force-killed — the QMP monitor was unreachable");
}

// The tiny guest loads the ACPI button driver and powers off when the button is pressed.
TEST_F(Power, GuestAnsweringAcpiShutsDownCleanly) {
    auto guest = std::filesystem::path(VANDRY_SOURCE_DIR) / "third_party" / "acpi-guest";
    if (!std::filesystem::exists(guest / "vmlinuz") || !std::filesystem::exists(guest / "initrd.gz"))
        GTEST_SKIP() << "no ACPI test guest; tests/machine/make_acpi_guest.sh builds it";
    auto serial = home.home() / "serial.log";
    auto wrapper = home.home() / "qemu-acpi-guest";
    // Real guests hang early under nested KVM here, so the guest always runs under TCG.
    testing_support::write_text(wrapper, "#!/bin/bash\na=()\nwhile [ $# -gt 0 ]; do\n"
                                         "  if [ \"$1\" = -accel ]; then a+=(-accel tcg); shift 2; continue; fi\n"
                                         "  a+=(\"$1\"); shift\ndone\n"
                                         "exec /usr/bin/qemu-system-x86_64 \"${a[@]}\" -kernel '" +
                                             (guest / "vmlinuz").string() + "' -initrd '" +
                                             (guest / "initrd.gz").string() +
                                             "' -append 'console=ttyS0 quiet' -serial 'file:" + serial.string() +
                                             "'\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    tools::set_override(tools::Tool::QemuSystem, wrapper);
    auto p = make_profile("acpi", home.home() / "vms" / "acpi.qcow2");
    p.ram_mb = 256;
    start_and_wait(p);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    auto pid = vandry::shared_for("acpi").child.lock()->value().id();
    ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial).find("ready") != std::string::npos; }, 35s))
        << "the guest did not come up";
    auto result = stop_and_check(p, pid, 20s);
    EXPECT_EQ(result, "acpi shut down cleanly (guest acknowledged ACPI power-off)");
    EXPECT_NE(testing_support::read_text(serial).find("powering off"), std::string::npos);
}

}  // namespace
