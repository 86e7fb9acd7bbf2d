// Checkpoints: on the stopped image with the real qemu-img, live on a running real QEMU through
// its monitor, and the fake tool or fake monitor where one must report success and do nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "disk_fixtures.hpp"
#include "support/fake_qmp.hpp"
#include "support/real_qemu.hpp"
#include "machines/checkpoints.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"
#include "vm_qmp/with_conn.hpp"

namespace {

using namespace disks_test;
using tasks::block_on;
using machines::Snapshot;
namespace fs = std::filesystem;

using Calls = std::vector<std::vector<std::string>>;

// The checkpoints the real tool sees in the image, running QEMU or not.
std::vector<Snapshot> real_list(const fs::path& image) {
    auto list = machines::parse_snapshot_list(
        run_ok("/usr/bin/qemu-img", {"info", "-U", "--output=json", image.string()}));
    EXPECT_TRUE(list.ok());
    return list ? *list : std::vector<Snapshot>{};
}

std::string one_snapshot_json(const std::string& name, std::uint64_t vm_state) {
    return R"({"format": "qcow2", "virtual-size": 67108864, "actual-size": 1, "snapshots": [{"name": ")" + name +
           R"(", "date-sec": 1750000000, "vm-state-size": )" + std::to_string(vm_state) + "}]}";
}

// The error text, or what the operation said when it succeeded instead.
std::string error_of(const common::Outcome& out) { return out.ok() ? "succeeded: " + out.value() : out.error(); }

// A checkpoint made by the real tool itself, whatever its name.
void tool_checkpoint(const fs::path& image, const std::string& name) {
    run_ok("/usr/bin/qemu-img", {"snapshot", "-c", name, image.string()});
}

// Writes a byte pattern into the disk of a running QEMU through its own qemu-io.
void live_write(const fs::path& socket, const std::string& pattern) {
    auto done = block_on(vm_qmp::with_conn(socket, [line = "qemu-io virtio0 \"write -P " + pattern + " 0 64k\""](
                                                       vm_qmp::QmpConn& c) { return c.human_monitor(line); }));
    ASSERT_TRUE(done.ok()) << done.error();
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
    // A real QEMU whose monitor is the machine's own, with the given extra arguments.
    std::unique_ptr<testing_support::RealQemu> start_qemu(const std::string& name,
                                                          std::vector<std::string> extra = {}) {
        auto socket = vm_profile::qmp_socket_path(name);
        EXPECT_TRUE(socket.ok());
        if (!socket) return nullptr;
        fs::create_directories(socket->parent_path());
        testing_support::RealQemuOptions o;
        o.qmp = false;
        o.name = name;
        o.extra_args = {"-qmp", "unix:" + socket->string() + ",server=on,wait=off"};
        o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
        auto qemu = std::make_unique<testing_support::RealQemu>(o);
        EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(*socket); }, std::chrono::seconds(20)))
            << qemu->stderr_text();
        return qemu;
    }
    testing_support::TempHome home_;
    TempDir images_;
};

TEST_F(Checkpoints, NameRule) {
    EXPECT_TRUE(machines::is_valid_checkpoint_name("before-update"));
    EXPECT_TRUE(machines::is_valid_checkpoint_name("A.b_c-9"));
    EXPECT_TRUE(machines::is_valid_checkpoint_name(std::string(60, 'x')));
    EXPECT_TRUE(machines::is_valid_checkpoint_name("caf\xC3\xA9.ëlan"));
    EXPECT_TRUE(machines::is_valid_checkpoint_name(std::string(30, 'x') + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "é";
        return s;
    }())) << "sixty characters, more bytes";
    for (std::string bad : {std::string(), std::string(61, 'x'), std::string("a b"), std::string("a;b"),
                            std::string("x\n"), std::string("caf\xC3"), std::string("a,b"), std::string("a/b"),
                            std::string("a🚀")})
        EXPECT_FALSE(machines::is_valid_checkpoint_name(bad)) << bad;
}

// Digits alone, perhaps signed, are what QEMU could take for a checkpoint's ID.
TEST_F(Checkpoints, NumbersAreNotNewNames) {
    const std::string numbers[] = {"0", "1", "2", "42", "007", "-1", "-007", "-0", "123456789012345678901234567890"};
    for (const auto& n : numbers) EXPECT_TRUE(machines::looks_like_checkpoint_id(n)) << n;
    for (std::string fine : {"v1", "1.0", "1-2", "1_", "-", "--1", "1-", "0x1", "1e3", "-a", "a1"}) {
        EXPECT_TRUE(machines::is_valid_checkpoint_name(fine)) << fine;
        EXPECT_FALSE(machines::looks_like_checkpoint_id(fine)) << fine;
    }
    FakeQemuImg fake(R"({"virtual-size": 1, "actual-size": 1})", std::nullopt, 0);
    testing_support::FakeQmp qmp;
    route_monitor("numbers", qmp.socket());
    auto p = profile_for("numbers", images_ / "d.qcow2");
    for (auto status : {machines::VmStatus::stopped(), machines::VmStatus::running()}) {
        StatusGuard guard("numbers", status);
        for (const auto& n : numbers)
            EXPECT_EQ(error_of(block_on(machines::snapshot_create(p, n))),
                      "Checkpoint name '" + n + "' is a number, which QEMU could take for a checkpoint's ID — add a letter");
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(qmp.connections(), 0u);
}

// A disk whose checkpoints were named with numbers by other means: reverting each one brings back
// exactly its own content, though QEMU's tool takes a number for an ID first; deleting each takes
// exactly that one away.
TEST_F(Checkpoints, StoppedDiskWithNumberNamesRevertsAndDeletesExactlyTheChosenOne) {
    auto image = images_ / "d.qcow2";
    testing_support::make_qcow2(image);
    auto p = profile_for("numbered", image);
    StatusGuard guard("numbered", machines::VmStatus::stopped());
    struct Case {
        std::string name, pattern;
    };
    // IDs 1 to 6 in this order: "2" and "1" are each other's IDs, "5" is the ID of "0".
    const Case cases[] = {{"2", "0x11"}, {"1", "0x22"}, {"007", "0x33"}, {"-1", "0x44"}, {"0", "0x55"}, {"5", "0x66"}};
    for (const auto& c : cases) {
        guest_write(image, c.pattern, "0", "64k");
        tool_checkpoint(image, c.name);
    }
    guest_write(image, "0x77", "0", "64k");
    auto list = real_list(image);
    ASSERT_EQ(list.size(), std::size(cases));
    for (std::size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list[i].name, cases[i].name);
        ASSERT_EQ(list[i].id, std::to_string(i + 1));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto reverted = block_on(machines::snapshot_revert(p, list[i]));
        ASSERT_TRUE(reverted.ok()) << reverted.error();
        EXPECT_EQ(reverted.value(), "Disk reverted to snapshot '" + cases[i].name + "'");
        EXPECT_TRUE(guest_reads(image, cases[i].pattern, "0", "64k")) << cases[i].name;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto deleted = block_on(machines::snapshot_delete(p, list[i]));
        ASSERT_TRUE(deleted.ok()) << deleted.error();
        EXPECT_EQ(deleted.value(), "Checkpoint '" + cases[i].name + "' deleted");
        auto now = real_list(image);
        EXPECT_EQ(now, std::vector<Snapshot>(list.begin() + static_cast<long>(i) + 1, list.end())) << cases[i].name;
    }
}

// Two entries of one name, as the disk tool makes when told a name twice: each row reverts to its
// own content, and delete takes exactly the chosen one or refuses.
TEST_F(Checkpoints, StoppedDiskWithTwoCheckpointsOfOneName) {
    auto image = images_ / "d.qcow2";
    testing_support::make_qcow2(image);
    auto p = profile_for("twins", image);
    StatusGuard guard("twins", machines::VmStatus::stopped());
    guest_write(image, "0x11", "0", "64k");
    tool_checkpoint(image, "dup");
    guest_write(image, "0x22", "0", "64k");
    tool_checkpoint(image, "dup");
    guest_write(image, "0x33", "0", "64k");
    auto list = real_list(image);
    ASSERT_EQ(list.size(), 2u);

    ASSERT_TRUE(block_on(machines::snapshot_revert(p, list[1])).ok());
    EXPECT_TRUE(guest_reads(image, "0x22", "0", "64k"));
    ASSERT_TRUE(block_on(machines::snapshot_revert(p, list[0])).ok());
    EXPECT_TRUE(guest_reads(image, "0x11", "0", "64k"));
    // Without an ID the name alone does not say which.
    EXPECT_EQ(error_of(block_on(machines::snapshot_revert(p, Snapshot{"dup"}))),
              "Several checkpoints on the disk are named 'dup' — choose one in the list");
    EXPECT_EQ(error_of(block_on(machines::snapshot_delete(p, "dup"))),
              "Several checkpoints on the disk are named 'dup' — choose one in the list");

    // The tool deletes by name alone, the first of that name.
    EXPECT_EQ(error_of(block_on(machines::snapshot_delete(p, list[1]))),
              "qemu-img can delete only the first checkpoint named 'dup' — start the VM to delete this one, or "
              "delete the earlier one first");
    EXPECT_EQ(real_list(image), list);
    auto deleted = block_on(machines::snapshot_delete(p, list[0]));
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.value(), "Checkpoint 'dup' deleted");
    EXPECT_EQ(real_list(image), std::vector<Snapshot>{list[1]});
    EXPECT_EQ(error_of(block_on(machines::snapshot_revert(p, list[0]))),
              "Checkpoint 'dup' is no longer on the disk — refresh the list");
    ASSERT_TRUE(block_on(machines::snapshot_delete(p, list[1])).ok());
    EXPECT_TRUE(real_list(image).empty());
}

// A name already on the disk is refused, and the disk keeps exactly what it had.
TEST_F(Checkpoints, StoppedDiskRefusesANameItHolds) {
    auto image = images_ / "d.qcow2";
    testing_support::make_qcow2(image);
    tool_checkpoint(image, "base");
    auto before = real_list(image);
    auto p = profile_for("holder", image);
    StatusGuard guard("holder", machines::VmStatus::stopped());
    EXPECT_EQ(error_of(block_on(machines::snapshot_create(p, "base"))),
              "A checkpoint named 'base' is already on the disk — choose another name");
    EXPECT_EQ(real_list(image), before);
}

// A name outside the rule never reaches the tool or the monitor, running or not.
TEST_F(Checkpoints, BadNamesAreRefusedBeforeAnythingRuns) {
    FakeQemuImg fake(one_snapshot_json("x", 0), std::nullopt, 0);
    testing_support::FakeQmp qmp;
    route_monitor("badnames", qmp.socket());
    auto p = profile_for("badnames", images_ / "d.qcow2");
    for (auto status : {machines::VmStatus::stopped(), machines::VmStatus::running()}) {
        StatusGuard guard("badnames", status);
        for (std::string bad : {std::string(), std::string(61, 'a'), std::string("a b"), std::string("x;quit")}) {
            EXPECT_EQ(block_on(machines::snapshot_create(p, bad)).error(),
                      "Snapshot name may only contain letters, numbers, '-', '_' or '.'");
            EXPECT_EQ(block_on(machines::snapshot_revert(p, Snapshot{bad, "-", 1024})).error(),
                      "Refusing to act on a snapshot whose name contains unexpected characters");
            EXPECT_EQ(block_on(machines::snapshot_delete(p, bad)).error(),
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
    StatusGuard guard("offline", machines::VmStatus::failed("QEMU exited with status 1"));
    guest_write(image, "0xab", "0", "1M");

    auto made = block_on(machines::snapshot_create(p, "before-update"));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), "Checkpoint 'before-update' created (disk only)");
    auto list = real_list(image);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "before-update");
    EXPECT_EQ(list[0].vm_state_size, 0u);

    guest_write(image, "0xcd", "0", "1M");
    auto reverted = block_on(machines::snapshot_revert(p, list[0]));
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_EQ(reverted.value(), "Disk reverted to snapshot 'before-update'");
    EXPECT_TRUE(guest_reads(image, "0xab", "0", "1M"));

    auto deleted = block_on(machines::snapshot_delete(p, "before-update"));
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.value(), "Checkpoint 'before-update' deleted");
    EXPECT_TRUE(real_list(image).empty());

    auto missing = block_on(machines::snapshot_revert(p, Snapshot{"nope", "-", 0}));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("nope"), std::string::npos) << missing.error();
}

// The exact tool calls, and what the operations make of a tool that claims success and changes
// nothing.
TEST_F(Checkpoints, DiskPathCallsAndVerification) {
    // A stopped image is examined before the tool is run on it (the examination is qemu-img info
    // without -U, which the fakes answer as a standalone qcow2).
    const auto image = images_ / "faked.qcow2";
    testing_support::write_text(image, "");
    const std::string path = image.string();
    auto p = profile_for("faked", image);
    const std::vector<std::string> examine = {"info", "--output=json", path};
    const std::vector<std::string> info = {"info", "-U", "--output=json", path};
    const std::string plain = R"({"format": "qcow2", "virtual-size": 1, "actual-size": 1})";
    {
        FakeQemuImg fake(plain, std::nullopt, 0);
        EXPECT_EQ(block_on(machines::snapshot_create(p, "ghost")).error(),
                  "QEMU reported no error but checkpoint 'ghost' is not on the disk afterward — it was not created");
        EXPECT_EQ(fake.calls(), (Calls{examine, info, {"snapshot", "-c", "ghost", path}, info}));
    }
    {
        FakeQemuImg fake(one_snapshot_json("stuck", 0), std::nullopt, 0);
        EXPECT_EQ(block_on(machines::snapshot_delete(p, "stuck")).error(),
                  "QEMU reported no error but checkpoint 'stuck' is still on the disk — it was not deleted");
        EXPECT_EQ(fake.calls(), (Calls{examine, info, {"snapshot", "-d", "stuck", path}, info}));
    }
    {
        // The message follows what the image reports, not the path taken.
        ScriptedQemuImg tool({{plain}, {"{}"}, {""}, {one_snapshot_json("warm", 2ull << 30)}});
        EXPECT_EQ(block_on(machines::snapshot_create(p, "warm")).value(),
                  "Live checkpoint 'warm' created — includes 2.0 GB of guest RAM");
        EXPECT_EQ(tool.calls(), (Calls{examine, info, {"snapshot", "-c", "warm", path}, info}));
    }
    {
        FakeQemuImg fake(one_snapshot_json("warm", 2ull << 30), std::nullopt, 0);
        EXPECT_EQ(block_on(machines::snapshot_revert(p, Snapshot{"warm", "-", 2ull << 30})).value(),
                  "Disk reverted to snapshot 'warm'");
        EXPECT_EQ(fake.calls(), (Calls{examine, info, {"snapshot", "-a", "warm", path}}));
    }
    {
        ScriptedQemuImg tool({{plain}, {"{}"}, {"", 1}});
        EXPECT_EQ(block_on(machines::snapshot_create(p, "x")).error(), "qemu-img failed with no error output");
        EXPECT_EQ(tool.calls().size(), 3u);  // no verification after a failure
    }
    {
        // An image that changed into an overlay since the machine last ran is not handed to the tool.
        FakeQemuImg fake(R"({"format": "qcow2", "virtual-size": 1, "backing-filename": "/etc/hostname"})", std::nullopt, 0);
        auto refused = block_on(machines::snapshot_create(p, "later"));
        ASSERT_FALSE(refused.ok());
        EXPECT_THAT(refused.error(), ::testing::HasSubstr("/etc/hostname"));
        for (const auto& call : fake.calls()) EXPECT_NE(call.at(0), "snapshot") << "the tool was run on it";
    }
}

TEST_F(Checkpoints, RunningMachineRefusesADiskOnlyRevertWithoutContactingQemu) {
    testing_support::FakeQmp qmp;
    route_monitor("busy", qmp.socket());
    StatusGuard guard("busy", machines::VmStatus::running());
    auto out = block_on(machines::snapshot_revert(profile_for("busy", images_ / "d.qcow2"), Snapshot{"cold", "-", 0}));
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
    StatusGuard guard("liar", machines::VmStatus::shutting_down());

    EXPECT_EQ(block_on(machines::snapshot_create(p, "wanted")).error(),
              "QEMU reported no error but checkpoint 'wanted' is not on the disk afterward — it was not created");
    qmp.on("human-monitor-command", {R"({"return": ""})" "\r\n"});
    EXPECT_EQ(block_on(machines::snapshot_delete(p, "stays")).error(),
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
    StatusGuard guard("live", machines::VmStatus::running());

    auto made = block_on(machines::snapshot_create(p, "warm"));
    ASSERT_TRUE(made.ok()) << made.error();
    auto list = real_list(image);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_GT(list[0].vm_state_size, 0u);
    EXPECT_EQ(made.value(), "Live checkpoint 'warm' created — includes " +
                                machines::format_bytes_short(list[0].vm_state_size) + " of guest RAM");

    auto loaded = block_on(machines::snapshot_revert(p, list[0]));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), "Reverted to checkpoint 'warm'");

    ASSERT_TRUE(block_on(machines::snapshot_create(p, "second")).ok());
    auto deleted = block_on(machines::snapshot_delete(p, "second"));
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.value(), "Checkpoint 'second' deleted");
    EXPECT_EQ(real_list(image).size(), 1u);

    // The machine stops; its live checkpoint now applies to the disk alone.
    ASSERT_TRUE(qemu.child().terminate().ok());
    ASSERT_TRUE(qemu.child().wait().ok());
    machines::set_status(machines::shared_for("live"), machines::VmStatus::stopped());
    auto applied = block_on(machines::snapshot_revert(p, list[0]));
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(applied.value(), "Disk reverted to snapshot 'warm'");
}

// On a running real QEMU: a name already there is refused rather than replaced; a number name
// that is another entry's ID is refused for loading, since QEMU would load that entry's disk; the
// disk alone reverts to it exactly once the machine has stopped.
TEST_F(Checkpoints, RunningQemuWithNumberNames) {
    auto qemu = start_qemu("numlive");
    ASSERT_TRUE(qemu);
    auto socket = vm_profile::qmp_socket_path("numlive");
    auto image = qemu->disk();
    auto p = profile_for("numlive", image);
    StatusGuard guard("numlive", machines::VmStatus::running());

    ASSERT_TRUE(block_on(machines::snapshot_create(p, "warm")).ok());
    auto before = real_list(image);
    EXPECT_EQ(error_of(block_on(machines::snapshot_create(p, "warm"))),
              "A checkpoint named 'warm' is already on the disk — choose another name");
    EXPECT_EQ(real_list(image), before) << "savevm would have replaced it";

    // Made straight through the monitor, as before numbers were refused: "3" gets ID 2, "2" ID 3.
    live_write(*socket, "0x33");
    ASSERT_TRUE(block_on(vm_qmp::savevm(*socket, "3")).ok());
    live_write(*socket, "0x22");
    ASSERT_TRUE(block_on(vm_qmp::savevm(*socket, "2")).ok());
    live_write(*socket, "0x07");
    ASSERT_TRUE(block_on(vm_qmp::savevm(*socket, "007")).ok());
    live_write(*socket, "0x99");
    auto list = real_list(image);
    ASSERT_EQ(list.size(), 4u);
    ASSERT_EQ(list[1].name + "=" + list[1].id + " " + list[2].name + "=" + list[2].id, "3=2 2=3");

    const std::string advice = "' and load that one's disk — stop the VM to revert the disk alone, or delete '";
    EXPECT_EQ(error_of(block_on(machines::snapshot_revert(p, list[1]))),
              "QEMU would take '3' for the ID of checkpoint '2" + advice + "2' first");
    EXPECT_EQ(error_of(block_on(machines::snapshot_revert(p, list[2]))),
              "QEMU would take '2' for the ID of checkpoint '3" + advice + "3' first");
    auto loaded = block_on(machines::snapshot_revert(p, list[3]));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), "Reverted to checkpoint '007'");

    auto quit = block_on(vm_qmp::quit(*socket));
    ASSERT_TRUE(quit.ok()) << quit.error();
    ASSERT_TRUE(qemu->child().wait().ok());
    EXPECT_TRUE(guest_reads(image, "0x07", "0", "64k")) << "the live revert loaded '007'";
    machines::set_status(machines::shared_for("numlive"), machines::VmStatus::stopped());
    for (std::size_t i : {1u, 2u}) {
        auto applied = block_on(machines::snapshot_revert(p, list[i]));
        ASSERT_TRUE(applied.ok()) << applied.error();
        EXPECT_TRUE(guest_reads(image, i == 1 ? "0x33" : "0x22", "0", "64k")) << list[i].name;
    }
}

// Two entries of one name on the disk of a running QEMU (a second disk, made beforehand with the
// tool): delvm reaches only the first, so the later one is deleted by its ID and name together.
TEST_F(Checkpoints, RunningQemuDeletesEitherOfTwoCheckpointsOfOneName) {
    auto image = images_ / "twins.qcow2";
    testing_support::make_qcow2(image);
    tool_checkpoint(image, "dup");
    tool_checkpoint(image, "dup");
    tool_checkpoint(image, "other");
    auto qemu = start_qemu("livetwins", {"-drive", "file=" + image.string() + ",if=virtio,format=qcow2"});
    ASSERT_TRUE(qemu);
    auto p = profile_for("livetwins", image);
    StatusGuard guard("livetwins", machines::VmStatus::running());
    auto list = real_list(image);
    ASSERT_EQ(list.size(), 3u);

    auto later = block_on(machines::snapshot_delete(p, list[1]));
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later.value(), "Checkpoint 'dup' deleted");
    EXPECT_EQ(real_list(image), (std::vector<Snapshot>{list[0], list[2]}));
    auto first = block_on(machines::snapshot_delete(p, list[0]));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(real_list(image), (std::vector<Snapshot>{list[2]}));
}

}  // namespace
