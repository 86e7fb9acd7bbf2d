// The qemu-img runner and the two look-ups, against the real tool on real images; the fake tool
// only for the failures the real one cannot be made to show.
#include <gtest/gtest.h>

#include "disk_fixtures.hpp"
#include "support/real_qemu.hpp"
#include "machines/disk_tool.hpp"

namespace {

using namespace disks_test;
using tasks::block_on;

// Checks how machines::run_qemu_img turns a finished, failed or unstartable tool into a result,
// and how disk_info and list_snapshots read an image through it. Tests that need a given output or
// failure set an override for the tool, directly or through FakeQemuImg; the others build real
// images in a temporary folder. The override is shared by the whole process, so each test that
// sets one must clear it before the next runs. The last test covers the spawned forms, which
// deliver the same results over channels.
class DiskTool : public RuntimeTest {};

TEST_F(DiskTool, MissingToolIsNamedWithItsPath) {
    TempDir dir;
    tools::set_override(tools::Tool::QemuImg, dir / "nowhere" / "qemu-img");
    auto out = block_on(machines::run_qemu_img({"info", "x"}));
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // override in place for later tests.
    tools::set_override(tools::Tool::QemuImg, std::nullopt);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), tools::file_name(tools::Tool::QemuImg) + " not found at " + (dir / "nowhere" / "qemu-img").string());
}

// Here the file is present, so the error comes from starting it rather than from the look-up of
// its path. Error 13 is EACCES, which the system gives for a file without execute permission.
TEST_F(DiskTool, ToolThatCannotStart) {
    TempDir dir;
    testing_support::write_text(dir / "qemu-img", "not a program");  // exists, but is not executable
    tools::set_override(tools::Tool::QemuImg, dir / "qemu-img");
    auto out = block_on(machines::run_qemu_img({"info"}));
    tools::set_override(tools::Tool::QemuImg, std::nullopt);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "could not run qemu-img: Permission denied (os error 13)");
}

TEST_F(DiskTool, FailureTexts) {
    struct Case {
        std::optional<std::string> stderr_text;
        int exit_code;
        std::string error;
    };
    // The error text is stderr with the white space at both ends removed; if nothing remains, a
    // fixed sentence takes its place, and the exit code does not appear in it. The byte 0xff is
    // not valid UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
    const Case cases[] = {
        {std::nullopt, 1, "qemu-img failed with no error output"},
        {" \n\t ", 2, "qemu-img failed with no error output"},
        {"  qemu-img: Could not open 'x': No such file\n", 1, "qemu-img: Could not open 'x': No such file"},
        {"bad \xff byte\n", 1, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        FakeQemuImg fake("ignored output", c.stderr_text, c.exit_code);
        auto out = block_on(machines::run_qemu_img({"info"}));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.error);
    }
}

TEST_F(DiskTool, SuccessGivesStdoutUntrimmedAndIgnoresStderr) {
    FakeQemuImg fake("  {\"a\": 1}\n\n", "a warning\n", 0);
    // "x y" is recorded as one argument, so the list reaches the tool without being split at
    // spaces. With exit status 0 the warning on stderr does not turn the call into a failure.
    auto out = block_on(machines::run_qemu_img({"snapshot", "-l", "x y"}));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, "  {\"a\": 1}\n\n");
    EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"snapshot", "-l", "x y"}}));
}

TEST_F(DiskTool, InfoLookupsUseTheDocumentedArguments) {
    // The answer has no list of snapshots, and list_snapshots still succeeds with it.
    FakeQemuImg fake(R"({"virtual-size": 10, "actual-size": 5})", std::nullopt, 0);
    auto p = profile_for("argsvm", "/images/with space/argsvm.qcow2");
    ASSERT_TRUE(block_on(machines::disk_info(p)).ok());
    ASSERT_TRUE(block_on(machines::list_snapshots(p)).ok());
    // Both look-ups run the same info command and take their part from its JSON. -U lets qemu-img
    // read an image that another process has locked for writing.
    std::vector<std::string> info = {"info", "-U", "--output=json", "/images/with space/argsvm.qcow2"};
    EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{info, info}));
}

TEST_F(DiskTool, RealImageCapacityAndEmptyCheckpointList) {
    TempDir dir;
    testing_support::make_qcow2(dir / "d.qcow2", "3G");
    auto p = profile_for("capvm", dir / "d.qcow2");
    auto info = block_on(machines::disk_info(p));
    ASSERT_TRUE(info.ok()) << info.error();
    // The capacity is the full 3 GiB, 3221225472 bytes, although a new qcow2 holds little more
    // than its metadata; that is why the space used on the host must stay under 10 MiB.
    EXPECT_EQ(info->virtual_size, 3ull << 30);
    EXPECT_GT(info->actual_size, 0u);
    EXPECT_LT(info->actual_size, 10u << 20);
    auto list = block_on(machines::list_snapshots(p));
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_TRUE(list->empty());
}

TEST_F(DiskTool, RealToolErrorForMissingImage) {
    TempDir dir;
    auto out = block_on(machines::disk_info(profile_for("gone", dir / "gone.qcow2")));
    ASSERT_FALSE(out.ok());
    // Only fragments are compared, since the rest of the wording belongs to the installed
    // qemu-img.
    EXPECT_NE(out.error().find("gone.qcow2"), std::string::npos) << out.error();
    EXPECT_NE(out.error().find("No such file"), std::string::npos) << out.error();
}

TEST_F(DiskTool, RealSnapshotIsListedWithItsTime) {
    TempDir dir;
    testing_support::make_qcow2(dir / "s.qcow2");
    // Read before the snapshot is made, so its time cannot be earlier than this one. Accepting the
    // text for 60 seconds later as well covers a minute that turns over in between, for example
    // from 12:00:59 to 12:01:00.
    auto before = std::chrono::system_clock::now();
    run_ok("/usr/bin/qemu-img", {"snapshot", "-c", "first", (dir / "s.qcow2").string()});
    auto list = block_on(machines::list_snapshots(profile_for("snapvm", dir / "s.qcow2")));
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "first");
    // The snapshot was taken with no guest running, so there is no memory state to store.
    EXPECT_EQ((*list)[0].vm_state_size, 0u);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_TRUE((*list)[0].created == machines::format_epoch_utc(secs) ||
                (*list)[0].created == machines::format_epoch_utc(secs + 60))
        << (*list)[0].created;
}

TEST_F(DiskTool, ImageHeldByRunningQemuIsStillReadable) {
    testing_support::RealQemu qemu;
    // The look-ups must meet an image that QEMU has really opened and locked, so the test waits
    // until it is ready.
    ASSERT_TRUE(qemu.wait_ready()) << qemu.stderr_text();
    auto p = profile_for("heldvm", qemu.disk());
    auto info = block_on(machines::disk_info(p));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->virtual_size, 64u << 20);
    auto list = block_on(machines::list_snapshots(p));
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_TRUE(list->empty());
}

TEST_F(DiskTool, SpawnedLookupsAnswerOnTheirChannels) {
    TempDir dir;
    testing_support::make_qcow2(dir / "c.qcow2", "1G");
    auto p = profile_for("chanvm", dir / "c.qcow2");
    // Both look-ups are started before either is waited for, so each must deliver on its own
    // channel whatever the order in which they finish.
    auto info_rx = machines::spawn_disk_info(p);
    auto list_rx = machines::spawn_snapshot_list(p);
    std::optional<common::Result<machines::DiskInfo>> info;
    std::optional<common::Result<std::vector<machines::Snapshot>>> list;
    // Once info is filled the channel is not polled again, as another poll would give Closed
    // instead of Value and the wait would never succeed.
    ASSERT_TRUE(testing_support::eventually([&] { return info || info_rx.try_recv(info) == tasks::Poll::Value; },
                                            std::chrono::seconds(10)));
    ASSERT_TRUE(testing_support::eventually([&] { return list || list_rx.try_recv(list) == tasks::Poll::Value; },
                                            std::chrono::seconds(10)));
    ASSERT_TRUE(info->ok());
    EXPECT_EQ((*info)->virtual_size, 1ull << 30);
    ASSERT_TRUE(list->ok());
    EXPECT_TRUE((*list)->empty());
    EXPECT_EQ(info_rx.try_recv(info), tasks::Poll::Closed);  // exactly one message
}

}  // namespace
