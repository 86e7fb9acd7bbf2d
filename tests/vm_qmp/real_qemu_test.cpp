// Every monitor operation against a real QEMU (no guest system, a small qcow2 disk, SPICE with a
// password), under TCG.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "tasks/runtime.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "vm_qmp/operations.hpp"

namespace {

using tasks::block_on;

// The snapshots qemu-img lists for the image (it may read an image a running QEMU holds).
nlohmann::json snapshots_of(const std::filesystem::path& disk) {
    platform::Command cmd;
    cmd.program = "/usr/bin/qemu-img";
    // -U opens the image without taking its lock, which conflicts with the one a running QEMU
    // holds.
    cmd.args = {"info", "-U", "--output=json", disk.string()};
    auto out = platform::run_capture(cmd);
    EXPECT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error());
    if (!out.ok()) return nlohmann::json::array();
    auto info = nlohmann::json::parse(out->out, nullptr, false);
    // qemu-img leaves the field out when the image has no snapshots, so the default is an empty
    // list.
    return info.value("snapshots", nlohmann::json::array());
}

// Gives a copy of the first entry with the name; an image may hold several with the same one.
std::optional<nlohmann::json> snapshot_named(const std::filesystem::path& disk, const std::string& name) {
    for (const auto& s : snapshots_of(disk))
        if (s.value("name", "") == name) return s;
    return std::nullopt;
}

// Has the runtime started before the body calls block_on. A fatal failure during SetUp makes
// GoogleTest skip the test body.
class RealMonitor : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
};

TEST_F(RealMonitor, EveryOperationWorksUntilQuitAndNoneAfter) {
    testing_support::RealQemu qemu({.spice_port = testing_support::free_port()});
    ASSERT_TRUE(qemu.wait_ready()) << qemu.stderr_text();
    const auto socket = qemu.socket();

    EXPECT_TRUE(block_on(vm_qmp::is_reachable(socket)));
    auto status = block_on(vm_qmp::query_status(socket));
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, "running");
    auto ticket = block_on(vm_qmp::set_spice_ticket(socket, "Zq7rT2mXw9LpK4sV8nB3cD6f", 120));
    EXPECT_TRUE(ticket.ok()) << ticket.error();
    auto woken = block_on(vm_qmp::wake_display(socket));
    EXPECT_TRUE(woken.ok()) << woken.error();

    // The order matters from here: cp1 has to exist before it is loaded, and is deleted last.
    // qemu-img reads the image too, so the check does not rest on the monitor's reply alone.
    auto saved = block_on(vm_qmp::savevm(socket, "cp1"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto snap = snapshot_named(qemu.disk(), "cp1");
    ASSERT_TRUE(snap) << snapshots_of(qemu.disk()).dump();
    EXPECT_GT(snap->value("vm-state-size", 0), 0);

    auto unknown = block_on(vm_qmp::loadvm(socket, "nope"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Error: Snapshot 'nope' does not exist in one or more devices");
    auto reverted = block_on(vm_qmp::loadvm(socket, "cp1"));
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_EQ(*reverted, "Reverted to checkpoint 'cp1'");
    auto deleted = block_on(vm_qmp::delvm(socket, "cp1"));
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_FALSE(snapshot_named(qemu.disk(), "cp1"));

    // No guest system is there to act on the power button, so QEMU runs on and can still answer
    // quit.
    auto powerdown = block_on(vm_qmp::system_powerdown(socket));
    EXPECT_TRUE(powerdown.ok()) << powerdown.error();
    auto quit = block_on(vm_qmp::quit(socket));
    ASSERT_TRUE(quit.ok()) << quit.error();
    // Waits for the process to end, so the calls below cannot reach a monitor that is still
    // closing.
    auto exited = qemu.child().wait();
    ASSERT_TRUE(exited.ok()) << exited.error();
    EXPECT_TRUE(exited->success()) << qemu.stderr_text();

    // Each operation has to report the missing socket in the same words, whatever its own
    // arguments: cp1 was deleted above, yet loadvm names the socket and not the snapshot.
    const std::string gone = "QMP socket not present at " + socket.string();
    EXPECT_FALSE(block_on(vm_qmp::is_reachable(socket)));
    EXPECT_EQ(block_on(vm_qmp::query_status(socket)).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::system_powerdown(socket)).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::quit(socket)).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::set_spice_ticket(socket, "x", 120)).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::wake_display(socket)).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::savevm(socket, "cp2")).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::loadvm(socket, "cp1")).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::delvm(socket, "cp1")).error(), gone);
    EXPECT_EQ(block_on(vm_qmp::delete_snapshot_exactly(socket, qemu.disk(), "1", "cp1")).error(), gone);
}

// The exact delete finds the disk by its file, through its device name (a -drive disk) or its node
// name (a -blockdev disk, which has no device name), and takes only the entry with both the ID and
// the name.
TEST(RealMonitorExactDelete, OnlyTheEntryWithBothIdAndName) {
    testing_support::ensure_runtime();
    // Declared before qemu, so destroyed after it: QEMU is killed before the folder with its
    // second disk goes.
    testing_support::TempDir dir;
    const auto second = dir / "second.qcow2";
    testing_support::make_qcow2(second);
    // Made while no QEMU holds the image, as qemu-img must write to it. The IDs count up from 1,
    // so the two entries named a get 1 and 2, and b gets 3.
    for (const char* name : {"a", "a", "b"}) {
        platform::Command cmd;
        cmd.program = "/usr/bin/qemu-img";
        cmd.args = {"snapshot", "-c", name, second.string()};
        auto out = platform::run_capture(cmd);
        ASSERT_TRUE(out.ok() && out->status.success());
    }
    testing_support::RealQemu qemu(
        {.extra_args = {"-blockdev", "driver=qcow2,node-name=second,file.driver=file,file.filename=" + second.string(),
                        "-device", "virtio-blk-pci,drive=second"}});
    ASSERT_TRUE(qemu.wait_ready()) << qemu.stderr_text();
    const auto socket = qemu.socket();
    // savevm writes to both disks: the second already has three entries, so main gets ID 4 there.
    ASSERT_TRUE(block_on(vm_qmp::savevm(socket, "main")).ok());  // ID 1 on the first disk

    auto ids = [](const std::filesystem::path& disk) {
        std::string out;
        for (const auto& s : snapshots_of(disk)) out += s.value("id", "") + ":" + s.value("name", "") + " ";
        return out;
    };
    ASSERT_EQ(ids(second), "1:a 2:a 3:b 4:main ");
    // ID 3 belongs to b, and the name a to IDs 1 and 2: each half matches an entry, but no entry
    // matches both.
    auto mismatch = block_on(vm_qmp::delete_snapshot_exactly(socket, second, "3", "a"));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_NE(mismatch.error().find("Snapshot with id '3' and name 'a' does not exist on device 'second'"),
              std::string::npos)
        << mismatch.error();
    EXPECT_EQ(block_on(vm_qmp::delete_snapshot_exactly(socket, dir / "elsewhere.qcow2", "2", "a")).error(),
              "QEMU has no disk open at " + (dir / "elsewhere.qcow2").string());

    // 1:a has the same name and must stay, so the ID has to decide which of the two goes.
    auto later = block_on(vm_qmp::delete_snapshot_exactly(socket, second, "2", "a"));
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(ids(second), "1:a 3:b 4:main ");
    // On the second disk ID 1 is a and main is 4, so this pair matches an entry on the first disk
    // alone.
    auto on_first = block_on(vm_qmp::delete_snapshot_exactly(socket, qemu.disk(), "1", "main"));
    ASSERT_TRUE(on_first.ok()) << on_first.error();
    EXPECT_EQ(ids(qemu.disk()), "");
    EXPECT_EQ(ids(second), "1:a 3:b 4:main ") << "only the disk named is touched";
}

}  // namespace
