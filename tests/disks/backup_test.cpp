// Disk backups with the real tools: refusals, the copy itself (identical, sparse, under a hold
// that keeps a real QEMU off the image), and what a failed copy leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>

#include "disk_fixtures.hpp"
#include "platform/copy.hpp"
#include "platform/file_lock.hpp"
#include "support/real_qemu.hpp"
#include "vandry/backup.hpp"
#include "vm_profile/locations.hpp"

namespace {

using namespace disks_test;
using runtime::block_on;
namespace fs = std::filesystem;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t blocks_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::uint64_t>(st.st_blocks);
}

std::string sha256(const fs::path& p) { return run_ok("/usr/bin/sha256sum", {p.string()}).substr(0, 64); }

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

class Backup : public RuntimeTest {
protected:
    // A disk whose metadata is laid out in full, so most of the file is holes, with two written
    // stretches far apart.
    fs::path make_image(const std::string& name) {
        fs::create_directories(vm_profile::vm_dir());
        auto image = vm_profile::vm_dir() / (name + ".qcow2");
        run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", "-o", "preallocation=metadata", image.string(), "128M"});
        guest_write(image, "0xab", "0", "4M");
        guest_write(image, "0xcd", "100M", "2M");
        return image;
    }
    testing_support::TempHome home_;
};

TEST_F(Backup, RefusedWhileQemuHasTheDiskAndNothingIsCreated) {
    auto image = make_image("busy");
    for (auto status : {vandry::VmStatus::starting(), vandry::VmStatus::running(), vandry::VmStatus::shutting_down()}) {
        StatusGuard guard("busy", status);
        auto out = block_on(vandry::backup_disk(profile_for("busy", image)));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "VM must be fully stopped before backing up its disk");
        EXPECT_FALSE(fs::exists(vm_profile::vm_dir() / "backups"));
    }
}

TEST_F(Backup, FirstBackupCreatesTheFolderAndCopiesIdenticallyKeepingHoles) {
    auto image = make_image("web");
    ASSERT_FALSE(fs::exists(vm_profile::vm_dir() / "backups"));
    StatusGuard guard("web", vandry::VmStatus::failed("QEMU exited"));  // a failed machine is a stopped one
    auto before = now_seconds();
    auto out = block_on(vandry::backup_disk(profile_for("web", image)));
    auto after = now_seconds();
    ASSERT_TRUE(out.ok()) << out.error();

    auto backups = files_in(vm_profile::vm_dir() / "backups");
    ASSERT_EQ(backups.size(), 1u);
    const auto& copy = backups[0];
    EXPECT_EQ(out.value(), "Backed up to " + copy.string());
    auto stem = copy.stem().string();
    ASSERT_TRUE(stem.starts_with("web-")) << stem;
    auto stamp = std::stoll(stem.substr(4));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(copy.extension(), ".qcow2");

    EXPECT_EQ(fs::file_size(copy), fs::file_size(image));
    EXPECT_EQ(sha256(copy), sha256(image));
    EXPECT_LE(blocks_of(copy), blocks_of(image));
    EXPECT_LT(blocks_of(copy) * 512, fs::file_size(copy) / 8) << "holes were filled in";
    EXPECT_TRUE(guest_reads(copy, "0xab", "0", "4M"));
    EXPECT_TRUE(guest_reads(copy, "0xcd", "100M", "2M"));
    EXPECT_FALSE(guest_reads(copy, "0xcd", "0", "2M"));  // the check can fail
}

// The hold is taken for the whole copy: a real QEMU asked to open the image for writing in the
// middle of it refuses with its own lock message ("Failed to get ... lock").
TEST_F(Backup, QemuCannotOpenTheDiskWhileItIsCopied) {
    auto image = make_image("held");
    bool observed = false;
    bool exclusive_during = true;
    std::string qemu_err;
    std::optional<platform::ExitStatus> qemu_exit;
    platform::testing::set_copy_observer([&] {
        observed = true;
        exclusive_during = platform::can_open_exclusively(image);
        TempDir logs;
        platform::Command cmd;
        cmd.program = "/usr/bin/qemu-system-x86_64";
        cmd.args = {"-machine", "none", "-nodefaults", "-display", "none", "-accel", "tcg",
                    "-drive", "file=" + image.string() + ",if=none,format=qcow2"};
        cmd.err = platform::Stdio::to_file(logs / "err");
        auto child = platform::spawn(cmd);
        if (!child) return;
        testing_support::eventually(
            [&] {
                auto st = child->try_wait();
                if (st && *st) qemu_exit = **st;
                return qemu_exit.has_value();
            },
            std::chrono::seconds(15));
        qemu_err = testing_support::read_text(logs / "err");
    });
    auto out = block_on(vandry::backup_disk(profile_for("held", image)));
    platform::testing::set_copy_observer({});
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(observed);
    EXPECT_FALSE(exclusive_during);
    ASSERT_TRUE(qemu_exit.has_value()) << "QEMU started on an image that was being copied";
    EXPECT_FALSE(qemu_exit->success());
    EXPECT_NE(qemu_err.find("Failed to get \""), std::string::npos) << "QEMU said: " << qemu_err;
    EXPECT_NE(qemu_err.find("\" lock"), std::string::npos) << "QEMU said: " << qemu_err;
    EXPECT_TRUE(platform::can_open_exclusively(image)) << "the hold outlived the copy";
}

TEST_F(Backup, MissingImageFailsWithTheSystemMessageAndLeavesNothing) {
    auto out = block_on(vandry::backup_disk(profile_for("ghost", vm_profile::vm_dir() / "ghost.qcow2")));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "backup copy failed: No such file or directory (os error 2)");
    EXPECT_TRUE(files_in(vm_profile::vm_dir() / "backups").empty());
}

// A copy that fails half-way (here the file-size limit, as a full disk would) leaves no file that
// could later pass for a backup.
TEST_F(Backup, CopyFailingHalfWayLeavesNoFile) {
    auto image = make_image("big");
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 2 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto out = block_on(vandry::backup_disk(profile_for("big", image)));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "backup copy failed: File too large (os error 27)");
    EXPECT_TRUE(files_in(vm_profile::vm_dir() / "backups").empty());
}

}  // namespace
