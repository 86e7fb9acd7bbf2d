// Two profiles on one disk, on real QEMU: a QEMU belongs to exactly one of them, and the other
// neither takes it over, nor clears it away, nor starts on top of it, however its profile spells
// the disk's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "machine_support.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "machines/adoption.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"
#include "platform/process_table.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::make_profile;
using Kind = machines::VmStatus::Kind;
namespace fs = std::filesystem;

bool is_status(const std::string& name, Kind k) { return machines::current_status(name).kind == k; }

// How many machine records hold that QEMU, as their child or as an adopted process.
std::size_t holders(platform::Pid pid) {
    auto held = machines::held_qemus();
    return static_cast<std::size_t>(std::count(held.begin(), held.end(), pid));
}

class SharedDisk : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    // Machines outlive whoever started them; the ones this test started end with it.
    void TearDown() override {
        for (auto* vm : machines::all_records()) vm->child.set(std::nullopt);
    }

    // A profile saved beside `first`, on the same disk reached through `spelled`.
    vm_profile::VmProfile copy_of(vm_profile::VmProfile first, const std::string& name, const fs::path& spelled) {
        first.name = name;
        first.qcow2_path = spelled;
        first.spice_port = testing_support::free_port();
        first.ssh_host_port = testing_support::free_port();
        EXPECT_TRUE(vm_profile::save(first).ok());
        return first;
    }

    vm_profile::VmProfile saved(const std::string& name) {
        auto p = make_profile(name, home.home() / "vms" / (name + ".qcow2"));
        EXPECT_TRUE(vm_profile::save(p).ok());
        return p;
    }

    testing_support::TempHome home;
};

// The reported case: a copy of a running machine's profile. It stays Stopped through a scan, has
// no Shut Down to offer, its start is refused, and the running QEMU never notices any of it.
TEST_F(SharedDisk, CopyOfARunningMachineNeitherAdoptsNorStopsNorClearsItsQemu) {
    struct Case {
        std::string tag;
        std::function<fs::path(const fs::path&)> spell;
    };
    const fs::path links = home.home() / "links";
    fs::create_directories(links);
    const Case cases[] = {
        {"same", [](const fs::path& d) { return d; }},
        {"symlink",
         [&](const fs::path& d) {
             fs::create_symlink(d, links / "sym.qcow2");
             return links / "sym.qcow2";
         }},
        {"dots",
         [](const fs::path& d) { return fs::path(d.parent_path().string() + "/./..//vms/" + d.filename().string()); }},
        {"hardlink",
         [&](const fs::path& d) {
             fs::create_hard_link(d, links / "hard.qcow2");
             return links / "hard.qcow2";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        auto a = saved("a-" + c.tag);
        machines::start(a);
        auto started = finished_job(a.name, "Start VM", 30s);
        ASSERT_TRUE(started && started->state == jobs::JobState::Succeeded) << (started ? started->result : "none");
        auto pid = machines::shared_for(a.name).child.lock()->value().id();
        auto b = copy_of(a, "b-" + c.tag, c.spell(a.qcow2_path));

        tasks::block_on_void(machines::poll_background(vm_profile::list()));
        EXPECT_TRUE(is_status(b.name, Kind::Stopped));
        EXPECT_FALSE(machines::shared_for(b.name).adopted_pid.get());
        EXPECT_TRUE(is_status(a.name, Kind::Running));
        EXPECT_EQ(holders(pid), 1u);

        // A stopped machine offers no shut-down; asking anyway starts nothing.
        machines::stop(b.name);
        EXPECT_TRUE(is_status(b.name, Kind::Stopped));

        machines::start(b);
        auto refused = finished_job(b.name, "Start VM", 30s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->state, jobs::JobState::Failed);
        EXPECT_EQ(refused->result, b.name + "'s disk is in use by " + a.name + ", which is running");
        EXPECT_EQ(machines::current_status(b.name), machines::VmStatus::failed(refused->result));

        // Even asked directly, clearing left-overs away for the copy leaves the other's QEMU be.
        EXPECT_EQ(tasks::block_on(machines::kill_stale_orphan(b, vm_profile::list())), 0u);
        EXPECT_TRUE(machine_testing::process_alive(pid));
        EXPECT_TRUE(is_status(a.name, Kind::Running));
        EXPECT_EQ(machine_testing::qemus_running(a.qcow2_path), std::vector<platform::Pid>{pid});
        for (auto& j : jobs::snapshot()) EXPECT_NE(j.target + j.description, b.name + "Shut down VM");
        machines::shared_for(a.name).child.set(std::nullopt);
        ASSERT_TRUE(testing_support::eventually([&] { return !machine_testing::process_alive(pid); }, 10s));
    }
}

// A QEMU started by another tool, on the disk through a link: exactly one of the two profiles
// takes it over, the first by name, in whatever order the scan meets them; the other cannot start.
TEST_F(SharedDisk, QemuOfAnotherToolIsAdoptedByExactlyOne) {
    auto alpha = saved("alpha");
    auto link = home.home() / "beta-disk.qcow2";
    fs::create_symlink(alpha.qcow2_path, link);
    auto beta = copy_of(alpha, "beta", link);
    auto qemu = machine_testing::start_hand_qemu(link);

    for (int scan = 0; scan < 2; ++scan) {
        tasks::block_on_void(machines::poll_background({beta, alpha}));
        EXPECT_TRUE(is_status("alpha", Kind::Running));
        EXPECT_EQ(machines::shared_for("alpha").adopted_pid.get(), qemu.id());
        EXPECT_TRUE(is_status("beta", Kind::Stopped));
        EXPECT_FALSE(machines::shared_for("beta").adopted_pid.get());
        EXPECT_EQ(holders(qemu.id()), 1u);
    }
    machines::start(beta);
    auto refused = finished_job("beta", "Start VM", 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, "beta's disk is in use by alpha, which is running");
    EXPECT_FALSE(qemu.try_wait()->has_value());
}

// A QEMU that names its machine, by -name or by its monitor socket, goes to that machine even when
// another profile on the disk comes first by name.
TEST_F(SharedDisk, QemuNamingItsMachineGoesToThatMachine) {
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    struct Case {
        std::string first, named;
        machine_testing::HandQemuOptions how;
    };
    const Case cases[] = {
        {"eta", "zeta", {std::nullopt, {"-name", "zeta"}}},
        {"eta2", "zeta2", {*vm_profile::qmp_socket_path("zeta2"), {}}},
        {"eta3", "zeta3", {std::nullopt, {"-name", "guest=zeta3,debug-threads=on"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        auto first = saved(c.first);
        auto named = copy_of(first, c.named, first.qcow2_path);
        auto qemu = machine_testing::start_hand_qemu(first.qcow2_path, c.how);
        tasks::block_on_void(machines::poll_background(vm_profile::list()));
        EXPECT_EQ(machines::shared_for(c.named).adopted_pid.get(), qemu.id());
        EXPECT_TRUE(is_status(c.first, Kind::Stopped));
        EXPECT_EQ(holders(qemu.id()), 1u);
        // Its own machine may clear it away; the other may not.
        EXPECT_EQ(tasks::block_on(machines::kill_stale_orphan(first, vm_profile::list())), 0u);
        EXPECT_FALSE(qemu.try_wait()->has_value());
        machines::shared_for(c.named).adopted_pid.set(std::nullopt);
        machines::set_status(machines::shared_for(c.named), machines::VmStatus::stopped());
        EXPECT_EQ(tasks::block_on(machines::kill_stale_orphan(named, vm_profile::list())), 1u);
        EXPECT_TRUE(testing_support::eventually([&] { return qemu.try_wait()->has_value(); }, 10s));
    }
}

// A scan over many stopped machines, with a foreign QEMU on a disk of none of them, reads the
// process table once; it adopts the one machine whose disk a QEMU runs (through a hard link), and
// clears away only the unfinished-shut-down marker that is there.
TEST_F(SharedDisk, ScanReadsTheTableOnceAndClearsOnlyMarkersThatAreThere) {
    auto real = saved("m7");
    auto foreign = make_profile("foreign", home.home() / "vms" / "foreign.qcow2");
    std::vector<vm_profile::VmProfile> list;
    for (int i = 0; i < 300; ++i) {
        auto p = real;
        p.name = "m" + std::to_string(i);
        if (i != 7) p.qcow2_path = home.home() / "vms" / (p.name + ".qcow2");  // none of these exists
        list.push_back(p);
    }
    fs::create_hard_link(real.qcow2_path, home.home() / "hard.qcow2");
    auto on_real = machine_testing::start_hand_qemu(home.home() / "hard.qcow2");
    auto other = machine_testing::start_hand_qemu(foreign.qcow2_path, {std::nullopt, {"-name", "elsewhere"}});
    fs::create_directories(vm_profile::qmp_runtime_dir());
    for (const char* n : {"m3", "not-listed"}) {
        std::ofstream(vm_profile::shutdown_marker_path(n)) << "";
        ASSERT_TRUE(fs::exists(vm_profile::shutdown_marker_path(n)));
    }

    const auto reads = platform::process_table_reads();
    tasks::block_on_void(machines::poll_background(list));
    EXPECT_EQ(platform::process_table_reads() - reads, 1u);
    EXPECT_EQ(machines::shared_for("m7").adopted_pid.get(), on_real.id());
    for (const auto& p : list)
        if (p.name != "m7") {
            EXPECT_TRUE(is_status(p.name, Kind::Stopped)) << p.name;
        }
    EXPECT_FALSE(fs::exists(vm_profile::shutdown_marker_path("m3"))) << "a stopped machine's marker goes";
    EXPECT_TRUE(fs::exists(vm_profile::shutdown_marker_path("not-listed"))) << "no machine of the list";
    machines::shared_for("m7").adopted_pid.set(std::nullopt);
    machines::set_status(machines::shared_for("m7"), machines::VmStatus::stopped());
}

// Both started at once, as automatic start does for two copies: one runs, the other is refused,
// and only one QEMU ever opens the disk.
TEST_F(SharedDisk, TwoStartsAtOnceOnOneDiskLetExactlyOneRun) {
    auto one = saved("one");
    auto two = copy_of(one, "two", home.home() / "vms" / "." / "one.qcow2");
    machines::start(one);
    machines::start(two);
    auto first = finished_job("one", "Start VM", 30s);
    auto second = finished_job("two", "Start VM", 30s);
    ASSERT_TRUE(first && second);
    const bool one_won = first->state == jobs::JobState::Succeeded;
    EXPECT_NE(one_won, second->state == jobs::JobState::Succeeded) << first->result << " / " << second->result;
    const auto& loser = one_won ? *second : *first;
    const std::string winner = one_won ? "one" : "two";
    EXPECT_EQ(loser.result.rfind(loser.target + "'s disk is in use by " + winner + ", which is ", 0), 0u)
        << loser.result;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(machine_testing::qemus_running(one.qcow2_path).size(), 1u);
    EXPECT_TRUE(is_status(winner, Kind::Running));
}

}  // namespace
