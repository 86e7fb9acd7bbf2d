// Live reverts on real QEMU started by the program: a checkpoint whose RAM size differs is refused
// before QEMU is asked, a revert QEMU fails leaves a paused guest that is said so and can be
// resumed, and a console open during a revert shows the whole screen, as QEMU's screendump does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <iostream>
#include <fstream>

#include "machine_support.hpp"
#include "platform/process.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "machines/checkpoints.hpp"
#include "machines/clone.hpp"
#include "machines/console.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"
#include "vm_qmp/operations.hpp"
#include "vm_qmp/with_conn.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::make_profile;
using testing_support::eventually;
using Kind = machines::VmStatus::Kind;

class Revert : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    void TearDown() override {
        for (auto* vm : machines::all_records()) {
            vm->viewer.set(std::nullopt);
            vm->child.set(std::nullopt);
        }
    }

    // The status tells this start from an earlier one, whose job is finished too.
    void start(const vm_profile::VmProfile& p) {
        machines::start(p);
        ASSERT_TRUE(eventually([&] { return !machine_testing::is_status(p.name, Kind::Starting); }, 30s));
        ASSERT_TRUE(machine_testing::is_status(p.name, Kind::Running)) << machines::current_status(p.name).message;
    }
    // The guest has no operating system to answer the power button, so the shut-down is forced.
    void stop(const std::string& name) {
        machines::stop(name);
        machines::force_off(name);
        ASSERT_TRUE(eventually([&] { return machine_testing::is_status(name, Kind::Stopped); }, 20s));
    }
    machines::Snapshot only_checkpoint(const vm_profile::VmProfile& p) {
        auto list = tasks::block_on(machines::list_snapshots(p));
        EXPECT_TRUE(list.ok() && list->size() == 1u);
        return list && !list->empty() ? list->front() : machines::Snapshot{};
    }
    std::string guest_state(const std::string& name) {
        auto status = tasks::block_on(vm_qmp::query_status(*vm_profile::qmp_socket_path(name)));
        return status ? *status : "unreadable: " + status.error();
    }

    testing_support::TempHome home;
};

TEST_F(Revert, ADifferentRamSizeIsRefusedAndAFailedRevertLeavesAPausedGuestToResume) {
    auto p = make_profile("grown", home.home() / "vms" / "grown.qcow2");
    p.ram_mb = 64;
    start(p);
    auto made = tasks::block_on(machines::snapshot_create(p, "warm"));
    ASSERT_TRUE(made.ok()) << made.error();
    stop(p.name);

    p.ram_mb = 128;
    start(p);
    auto warm = only_checkpoint(p);
    ASSERT_EQ(guest_state(p.name), "running") << machines::current_status(p.name).message;
    auto refused = tasks::block_on(machines::snapshot_revert(p, warm));
    ASSERT_FALSE(refused.ok()) << *refused;
    EXPECT_EQ(refused.error(),
              "'warm' was taken while the VM had 64 MiB of RAM, and it runs with 128 MiB now, so QEMU cannot load it "
              "— start the VM with 64 MiB to revert to it, or shut it down to revert the disk alone");
    EXPECT_EQ(guest_state(p.name), "running") << "QEMU was not asked";

    // A checkpoint of unknown RAM size (taken elsewhere) reaches QEMU, which fails and leaves the
    // guest stopped: the text says so, and resuming lets it run on.
    std::filesystem::remove(p.qcow2_path.string() + ".checkpoint-ram.json");
    auto failed = tasks::block_on(machines::snapshot_revert(p, warm));
    ASSERT_FALSE(failed.ok()) << *failed;
    EXPECT_EQ(failed.error().rfind("Revert to 'warm' failed and the guest is paused (restore-vm) — resume it or shut "
                                   "it down. QEMU said: Size mismatch: pc.ram: 0x4000000 != 0x8000000",
                                   0),
              0u)
        << failed.error();
    EXPECT_NE(failed.error().find("Error -22 while loading VM state"), std::string::npos) << failed.error();
    EXPECT_EQ(machines::shared_for(p.name).guest_status.get(), std::optional<std::string>("restore-vm"));
    EXPECT_TRUE(machines::guest_paused(machines::shared_for(p.name).guest_status.get()));
    EXPECT_TRUE(machine_testing::is_status(p.name, Kind::Running));

    machines::resume(p.name);
    auto resumed = finished_job(p.name, "Resume VM", 10s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->state, jobs::JobState::Succeeded) << resumed->result;
    EXPECT_EQ(resumed->result, "grown resumed");
    EXPECT_EQ(guest_state(p.name), "running");
    EXPECT_FALSE(machines::guest_paused(machines::shared_for(p.name).guest_status.get()));
    stop(p.name);
}

// A clone's disk holds the source's checkpoints, so it carries their RAM sizes too: a clone given
// more RAM refuses the live revert before QEMU is asked, as the source would.
TEST_F(Revert, ACloneWithAnotherRamSizeRefusesTheRevertUpFront) {
    auto p = make_profile("twin-src", home.home() / "vms" / "twin-src.qcow2");
    ASSERT_TRUE(vm_profile::save(p).ok());
    start(p);
    ASSERT_TRUE(tasks::block_on(machines::snapshot_create(p, "warm")).ok());
    stop(p.name);

    auto [tx, rx] = tasks::oneshot<common::Result<std::string>>();
    auto cloned = tasks::block_on(machines::clone_machine(p, "twin", {}, nullptr, std::move(tx)));
    ASSERT_TRUE(cloned.ok()) << cloned.error();
    auto twin = vm_profile::load("twin");
    ASSERT_TRUE(twin);
    EXPECT_TRUE(std::filesystem::exists(machines::ram_record_path(twin->qcow2_path)));
    twin->ram_mb = 128;
    twin->spice_port = testing_support::free_port();
    twin->ssh_host_port = testing_support::free_port();
    ASSERT_TRUE(vm_profile::save(*twin).ok());
    start(*twin);
    EXPECT_EQ(machines::shared_for("twin").guest_ram_mb.get(), std::optional<std::uint32_t>(128));
    auto warm = only_checkpoint(*twin);
    auto refused = tasks::block_on(machines::snapshot_revert(*twin, warm));
    ASSERT_FALSE(refused.ok()) << *refused;
    EXPECT_EQ(refused.error(),
              "'warm' was taken while the VM had 64 MiB of RAM, and it runs with 128 MiB now, so QEMU cannot load it "
              "— start the VM with 64 MiB to revert to it, or shut it down to revert the disk alone");
    EXPECT_EQ(guest_state(twin->name), "running") << "QEMU was not asked";
    stop(twin->name);
    EXPECT_FALSE(machines::shared_for("twin").guest_ram_mb.get()) << "a stopped guest has no RAM";
    EXPECT_EQ(machines::qemu_ram_mb({"qemu", "-name", "x", "-m", "4096"}), std::optional<std::uint32_t>(4096));
    EXPECT_FALSE(machines::qemu_ram_mb({"qemu", "-m", "size=4G"})) << "a spelling this program never writes";
}

// After a live revert the open console shows the whole screen, as QEMU's own screendump does:
// the SPICE server would otherwise hold only what the guest redraws (the BIOS text gone, a UEFI
// screen black), and reconnecting the viewer would not bring the rest back.
TEST_F(Revert, AnOpenConsoleShowsTheWholeScreenAfterALiveRevert) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    // SeaBIOS waits in its boot menu, so the guest draws nothing by itself: what the console
    // shows after the revert is only what QEMU sends it.
    auto wrapper = home.home() / "qemu-menu";
    testing_support::write_text(wrapper, "#!/bin/sh\nexec /usr/bin/qemu-system-x86_64 \"$@\" -boot menu=on,splash-time=60000\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    tools::set_override(tools::Tool::QemuSystem, wrapper);
    auto p = make_profile("shown", home.home() / "vms" / "shown.qcow2");
    start(p);
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    std::this_thread::sleep_for(3s);  // SeaBIOS has written its lines
    ASSERT_TRUE(tasks::block_on(machines::snapshot_create(p, "warm")).ok());
    auto warm = only_checkpoint(p);

    auto opened = tasks::block_on(machines::open_or_reopen_viewer(p));
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& vm = machines::shared_for(p.name);
    const auto viewer = vm.viewer.lock()->value().id();
    auto socket = *vm_profile::qmp_socket_path(p.name);
    // The screen changes after the checkpoint: Escape opens the boot menu.
    auto menu = tasks::block_on(vm_qmp::with_conn(socket, [](vm_qmp::QmpConn& c) -> common::Result<void> {
        nlohmann::json key{{"type", "qcode"}, {"data", "esc"}};
        auto r = c.cmd(nlohmann::json{{"execute", "send-key"}, {"arguments", {{"keys", nlohmann::json::array({key})}}}});
        if (!r) return std::move(r).take_error();
        return common::success();
    }));
    ASSERT_TRUE(menu.ok()) << menu.error();
    std::this_thread::sleep_for(2s);
    auto reverted = tasks::block_on(machines::snapshot_revert(p, warm));
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_EQ(*reverted, "Reverted to checkpoint 'warm'");
    EXPECT_EQ(vm.viewer.lock()->value().id(), viewer) << "the console stays as it is";
    EXPECT_EQ(guest_state(p.name), "running") << "the guest runs on after its screen was sent again";
    std::this_thread::sleep_for(2s);

    auto compared = machine_testing::viewer_against_screendump(p.name, viewer, "revert-bios");
    ASSERT_TRUE(compared) << "the screendump or the viewer's window could not be read";
    const auto& [qemu, seen] = *compared;
    ASSERT_GT(qemu.top_line, 0.02) << "SeaBIOS's first line is on QEMU's screen";
    EXPECT_GT(seen.total, qemu.total * 0.6) << "the viewer shows the whole screen";
    EXPECT_EQ(tasks::block_on(vm_qmp::spice_clients(socket)).value(), 1u);
    stop(p.name);
}

}  // namespace
