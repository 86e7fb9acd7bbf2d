// Checkpoints: on the stopped image with the real qemu-img, live on a running real QEMU through
// its monitor, and the fake tool or fake monitor where one must report success and do nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "disk_fixtures.hpp"
#include "support/fake_qmp.hpp"
#include "support/real_qemu.hpp"
#include "vandry/checkpoints.hpp"
#include "vm_profile/locations.hpp"

namespace {

using namespace disks_test;
using runtime::block_on;
using vandry::Snapshot;
namespace fs = std::filesystem;

using Calls = std::vector<std::vector<std::string>>;

// The checkpoints the real tool sees in the image, running QEMU or not.
std::vector<Snapshot> real_list(const fs::path& image) {
    auto list = vandry::parse_snapshot_list(
        run_ok("/usr/bin/qemu-img", {"info", "-U", "--output=json", image.string()}));
    EXPECT_TRUE(list.ok());
    return list ? *list : std::vector<Snapshot>{};
}

std::string one_snapshot_json(const std::string& name, std::uint64_t vm_state) {
    return R"({"virtual-size": 67108864, "actual-size": 1, "snapshots": [{"name": ")" + name +
           R"(", "date-sec": 1750000000, "vm-state-size": )" + std::to_string(vm_state) + "}]}";
}

class Checkpoints : public RuntimeTest {
protected:
    // Makes the machine's monitor path lead to the given socket.
    void route_monitor(const std::string& name, const fs::path& socket) {
        auto path = vm_profile::qmp_socket_path(name);
        ASSERT_TRUE(path.ok()) << path.error();
        fs::create_directories(path->parent_path());
        fs::create_symlink(socket, *path);
    }
    testing_support::TempHome home_;
    TempDir images_;
};

TEST_F(Checkpoints, NameRule) {
    EXPECT_TRUE(vandry::is_valid_checkpoint_name("before-update"));
    EXPECT_TRUE(vandry::is_valid_checkpoint_name("A.b_c-9"));
    EXPECT_TRUE(vandry::is_valid_checkpoint_name(std::string(60, 'x')));
    for (std::string bad : {std::string(), std::string(61, 'x'), std::string("a b"), std::string("a;b"),
                            std::string("x\n"), std::string("caf\xC3\xA9"), std::string("a,b"), std::string("a/b")})
        EXPECT_FALSE(vandry::is_valid_checkpoint_name(bad)) << bad;
}

// A name outside the rule never reaches the tool or the monitor, running or not.
TEST_F(Checkpoints, BadNamesAreRefusedBeforeAnythingRuns) {
    FakeQemuImg fake(one_snapshot_json("x", 0), std::nullopt, 0);
    testing_support::FakeQmp qmp;
    route_monitor("badnames", qmp.socket());
    auto p = profile_for("badnames", images_ / "d.qcow2");
    for (auto status : {vandry::VmStatus::stopped(), vandry::VmStatus::running()}) {
        StatusGuard guard("badnames", status);
        for (std::string bad : {std::string(), std::string(61, 'a'), std::string("a b"), std::string("x;quit")}) {
            EXPECT_EQ(block_on(vandry::snapshot_create(p, bad)).error(),
                      "Snapshot name may only contain letters, numbers, '-', '_' or '.'");
            EXPECT_EQ(block_on(vandry::snapshot_revert(p, Snapshot{bad, "-", 1024})).error(),
                      "Refusing to act on a snapshot whose name contains unexpected characters");
            EXPECT_EQ(block_on(vandry::snapshot_delete(p, bad)).error(),
                      "Refusing to act on a snapshot whose name contains unexpected characters");
        }
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(qmp.connections(), 0u);
}

// Take, revert and delete on a stopped machine's image with the real tool; the revert really
// brings the old disk content back. A Failed machine counts as stopped.
TEST_F(Checkpoints, StoppedMachineRoundTripOnTheRealImage) {
    auto image = images_ / "d.qcow2";
    testing_support::make_qcow2(image);
    auto p = profile_for("offline", image);
    StatusGuard guard("offline", vandry::VmStatus::failed("QEMU exited with status 1"));
    guest_write(image, "0xab", "0", "1M");

    auto made = block_on(vandry::snapshot_create(p, "before-update"));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), "Checkpoint 'before-update' created (disk only)");
    auto list = real_list(image);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "before-update");
    EXPECT_EQ(list[0].vm_state_size, 0u);

    guest_write(image, "0xcd", "0", "1M");
    auto reverted = block_on(vandry::snapshot_revert(p, list[0]));
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_EQ(reverted.value(), "Disk reverted to snapshot 'before-update'");
    EXPECT_TRUE(guest_reads(image, "0xab", "0", "1M"));

    auto deleted = block_on(vandry::snapshot_delete(p, "before-update"));
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.value(), "Checkpoint 'before-update' deleted");
    EXPECT_TRUE(real_list(image).empty());

    auto missing = block_on(vandry::snapshot_revert(p, Snapshot{"nope", "-", 0}));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("nope"), std::string::npos) << missing.error();
}

// The exact tool calls, and what the operations make of a tool that claims success and changes
// nothing.
TEST_F(Checkpoints, DiskPathCallsAndVerification) {
    auto p = profile_for("faked", "/images/faked.qcow2");
    std::vector<std::string> info = {"info", "-U", "--output=json", "/images/faked.qcow2"};
    {
        FakeQemuImg fake(R"({"virtual-size": 1, "actual-size": 1})", std::nullopt, 0);
        EXPECT_EQ(block_on(vandry::snapshot_create(p, "ghost")).error(),
                  "QEMU reported no error but checkpoint 'ghost' is not on the disk afterward — it was not created");
        EXPECT_EQ(fake.calls(), (Calls{{"snapshot", "-c", "ghost", "/images/faked.qcow2"}, info}));
    }
    {
        FakeQemuImg fake(one_snapshot_json("stuck", 0), std::nullopt, 0);
        EXPECT_EQ(block_on(vandry::snapshot_delete(p, "stuck")).error(),
                  "QEMU reported no error but checkpoint 'stuck' is still on the disk — it was not deleted");
        EXPECT_EQ(fake.calls(), (Calls{{"snapshot", "-d", "stuck", "/images/faked.qcow2"}, info}));
    }
    {
        // The message follows what the image reports, not the path taken.
        FakeQemuImg fake(one_snapshot_json("warm", 2ull << 30), std::nullopt, 0);
        EXPECT_EQ(block_on(vandry::snapshot_create(p, "warm")).value(),
                  "Live checkpoint 'warm' created — includes 2.0 GB of guest RAM");
        EXPECT_EQ(block_on(vandry::snapshot_revert(p, Snapshot{"warm", "-", 2ull << 30})).value(),
                  "Disk reverted to snapshot 'warm'");
        EXPECT_EQ(fake.calls(), (Calls{{"snapshot", "-c", "warm", "/images/faked.qcow2"}, info,
                                       {"snapshot", "-a", "warm", "/images/faked.qcow2"}}));
    }
    {
        FakeQemuImg fake(std::nullopt, std::nullopt, 1);
        EXPECT_EQ(block_on(vandry::snapshot_create(p, "x")).error(), "qemu-img failed with no error output");
        EXPECT_EQ(fake.calls().size(), 1u);  // no verification after a failure
    }
}

TEST_F(Checkpoints, RunningMachineRefusesADiskOnlyRevertWithoutContactingQemu) {
    testing_support::FakeQmp qmp;
    route_monitor("busy", qmp.socket());
    StatusGuard guard("busy", vandry::VmStatus::running());
    auto out = block_on(vandry::snapshot_revert(profile_for("busy", images_ / "d.qcow2"), Snapshot{"cold", "-", 0}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "'cold' is a disk-only snapshot and cannot be loaded into a running VM -- stop the VM first");
    EXPECT_EQ(qmp.connections(), 0u);
}

// A monitor that answers every checkpoint command with success (the create after 8 seconds, past
// an ordinary read deadline) while the image never changes.
TEST_F(Checkpoints, MonitorSuccessIsCheckedAgainstTheImage) {
    auto image = images_ / "d.qcow2";
    testing_support::make_qcow2(image);
    run_ok("/usr/bin/qemu-img", {"snapshot", "-c", "stays", image.string()});
    testing_support::FakeQmp qmp;
    qmp.on("human-monitor-command", {R"({"return": ""})" "\r\n", std::chrono::seconds(8)});
    route_monitor("liar", qmp.socket());
    auto p = profile_for("liar", image);
    StatusGuard guard("liar", vandry::VmStatus::shutting_down());

    EXPECT_EQ(block_on(vandry::snapshot_create(p, "wanted")).error(),
              "QEMU reported no error but checkpoint 'wanted' is not on the disk afterward — it was not created");
    qmp.on("human-monitor-command", {R"({"return": ""})" "\r\n"});
    EXPECT_EQ(block_on(vandry::snapshot_delete(p, "stays")).error(),
              "QEMU reported no error but checkpoint 'stays' is still on the disk — it was not deleted");
    auto sent = qmp.requests();
    auto said = [&](const std::string& line) {
        return std::any_of(sent.begin(), sent.end(), [&](const std::string& r) {
            auto doc = nlohmann::json::parse(r, nullptr, false);
            return doc.is_object() && doc.value("execute", "") == "human-monitor-command" &&
                   doc["arguments"].value("command-line", "") == line;
        });
    };
    EXPECT_TRUE(said("savevm wanted"));
    EXPECT_TRUE(said("delvm stays"));
}

// Live checkpoints on a running real QEMU: taken with the guest's memory, loaded back while it
// runs, deleted; then a live checkpoint applied to the stopped disk.
TEST_F(Checkpoints, LiveCheckpointsOnARealQemu) {
    auto socket = vm_profile::qmp_socket_path("live");
    ASSERT_TRUE(socket.ok());
    fs::create_directories(socket->parent_path());
    testing_support::RealQemuOptions o;
    o.qmp = false;
    o.name = "live";
    o.extra_args = {"-qmp", "unix:" + socket->string() + ",server=on,wait=off"};
    testing_support::RealQemu qemu(o);
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(*socket); }, std::chrono::seconds(20)))
        << qemu.stderr_text();
    auto image = qemu.disk();
    auto p = profile_for("live", image);
    StatusGuard guard("live", vandry::VmStatus::running());

    auto made = block_on(vandry::snapshot_create(p, "warm"));
    ASSERT_TRUE(made.ok()) << made.error();
    auto list = real_list(image);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_GT(list[0].vm_state_size, 0u);
    EXPECT_EQ(made.value(), "Live checkpoint 'warm' created — includes " +
                                vandry::format_bytes_short(list[0].vm_state_size) + " of guest RAM");

    auto loaded = block_on(vandry::snapshot_revert(p, list[0]));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), "Reverted to checkpoint 'warm'");

    ASSERT_TRUE(block_on(vandry::snapshot_create(p, "second")).ok());
    auto deleted = block_on(vandry::snapshot_delete(p, "second"));
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.value(), "Checkpoint 'second' deleted");
    EXPECT_EQ(real_list(image).size(), 1u);

    // The machine stops; its live checkpoint now applies to the disk alone.
    ASSERT_TRUE(qemu.child().terminate().ok());
    ASSERT_TRUE(qemu.child().wait().ok());
    vandry::set_status(vandry::shared_for("live"), vandry::VmStatus::stopped());
    auto applied = block_on(vandry::snapshot_revert(p, list[0]));
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(applied.value(), "Disk reverted to snapshot 'warm'");
}

}  // namespace
