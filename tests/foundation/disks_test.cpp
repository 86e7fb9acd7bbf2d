// Which profiles name the same disk: every spelling of one file counts as that file, and nothing
// else does.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vm_profile/disks.hpp"

namespace {

namespace fs = std::filesystem;

// Sets just the name and the disk path, the two fields the grouping test tells profiles apart by;
// the other fields keep the defaults of VmProfile.
vm_profile::VmProfile on(const std::string& name, const fs::path& disk) {
    vm_profile::VmProfile p;
    p.name = name;
    p.qcow2_path = disk;
    return p;
}

class Disks : public ::testing::Test {
protected:
    // Lays out many ways to reach two disks. web.qcow2 exists and is reached through a link, a
    // link to that link, a linked folder and a hard link. new.qcow2 is not written, so
    // dangling.qcow2 leads to a path with no file behind it. copy.qcow2 holds the same bytes as
    // web.qcow2 in a file of its own, which separates equal content from being the same file.
    void SetUp() override {
        fs::create_directories(dir.path() / "vms" / "sub");
        fs::create_directories(dir.path() / "other");
        testing_support::write_text(disk, "qcow2");
        testing_support::write_text(dir.path() / "vms" / "copy.qcow2", "qcow2");
        fs::create_symlink(disk, dir.path() / "other" / "link.qcow2");
        // A relative target is resolved from the folder that holds the link, so ../vms read from
        // other leads to vms beside it.
        fs::create_symlink("../vms", dir.path() / "other" / "vms-dir");
        fs::create_symlink(dir.path() / "other" / "link.qcow2", dir.path() / "other" / "link-to-link.qcow2");
        fs::create_hard_link(disk, dir.path() / "other" / "hard.qcow2");
        fs::create_symlink(missing, dir.path() / "other" / "dangling.qcow2");
        fs::create_symlink("loop-b", dir.path() / "other" / "loop-a");
        fs::create_symlink("loop-a", dir.path() / "other" / "loop-b");
    }
    testing_support::TempDir dir;
    // Both paths are built from dir, so dir must stay declared above them: members are initialised
    // in order of declaration.
    fs::path disk = dir.path() / "vms" / "web.qcow2";
    fs::path missing = dir.path() / "vms" / "new.qcow2";
};

TEST_F(Disks, EverySpellingOfOneFileIsThatDisk) {
    const std::string d = dir.path().string();
    struct Case {
        std::string spelling;
        fs::path of;  // the disk it must be the same as; every case is also checked against the other disk
    };
    const Case cases[] = {
        {d + "/vms/web.qcow2", disk},
        {d + "/vms/./web.qcow2", disk},
        {d + "//vms//web.qcow2", disk},
        {d + "/vms/sub/../web.qcow2", disk},
        {d + "/other/link.qcow2", disk},
        {d + "/other/link-to-link.qcow2", disk},
        {d + "/other/vms-dir/web.qcow2", disk},
        {d + "/other/vms-dir/../vms/web.qcow2", disk},
        {d + "/other/hard.qcow2", disk},
        // A disk not made yet: the path it spells, links followed as far as they lead.
        {d + "/vms/new.qcow2", missing},
        {d + "/vms/./sub/../new.qcow2", missing},
        {d + "//vms///new.qcow2", missing},
        {d + "/other/dangling.qcow2", missing},
        {d + "/other/vms-dir/new.qcow2", missing},
    };
    for (const auto& c : cases) {
        // Each spelling is checked both ways. other/hard.qcow2 must match web.qcow2 and must not
        // match new.qcow2, so an answer that is the same for every pair cannot pass.
        const fs::path& other = c.of == disk ? missing : disk;
        EXPECT_TRUE(vm_profile::same_disk(c.spelling, c.of)) << c.spelling;
        EXPECT_FALSE(vm_profile::same_disk(c.spelling, other)) << c.spelling;
    }
    // Relative to where the program runs.
    auto here = fs::current_path();
    // The working directory belongs to the whole process, so it is put back afterwards. The checks
    // in between are EXPECT, which carries on after a failure; an ASSERT would return with the
    // directory still changed.
    fs::current_path(dir.path() / "other");
    EXPECT_TRUE(vm_profile::same_disk("../vms/web.qcow2", disk));
    EXPECT_TRUE(vm_profile::same_disk("vms-dir/new.qcow2", missing));
    fs::current_path(here);

    const std::string different[] = {
        d + "/vms/copy.qcow2",      // the same bytes, another file
        d + "/vms/web.qcow2.old",
        d + "/vms/sub/web.qcow2",
        d + "/other/loop-a",        // a loop of links leads nowhere, and ends
        d + "/other/web.qcow2",
    };
    for (const auto& s : different) EXPECT_FALSE(vm_profile::same_disk(s, disk)) << s;
    // Two names in one loop are not the same disk either, since neither leads to a file.
    EXPECT_FALSE(vm_profile::same_disk(d + "/other/loop-a", d + "/other/loop-b"));
}

TEST_F(Disks, ProfilesAreGroupedByTheDiskTheyReach) {
    const std::vector<vm_profile::VmProfile> profiles = {
        on("alpha", disk),
        on("beta", dir.path() / "other" / "link.qcow2"),
        on("delta", dir.path() / "vms" / "copy.qcow2"),
        on("gamma", dir.path() / "other" / "hard.qcow2"),
        on("new-a", missing),
        on("new-b", dir.path() / "other" / "dangling.qcow2"),
    };
    // Each profile maps to the others on its disk, itself left out.
    auto groups = vm_profile::shared_disks(profiles);
    EXPECT_EQ(groups["alpha"], (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(groups["beta"], (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(groups["gamma"], (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(groups["new-a"], (std::vector<std::string>{"new-b"}));
    EXPECT_EQ(groups["new-b"], (std::vector<std::string>{"new-a"}));
    EXPECT_FALSE(groups.contains("delta")) << "a disk of its own";

    // alpha, beta and gamma all reach web.qcow2, and the first in the list is the answer; with
    // alpha left out it becomes beta.
    EXPECT_EQ(vm_profile::disk_user(profiles, dir.path() / "vms/./web.qcow2"), "alpha");
    EXPECT_EQ(vm_profile::disk_user(profiles, disk, "alpha"), "beta") << "the machine itself does not count";
    EXPECT_EQ(vm_profile::disk_user(profiles, dir.path() / "vms" / "sub" / ".." / "new.qcow2"), "new-a");
    EXPECT_FALSE(vm_profile::disk_user(profiles, dir.path() / "vms" / "unused.qcow2"));
    // delta is the one profile on copy.qcow2, so leaving it out leaves no user.
    EXPECT_FALSE(vm_profile::disk_user(profiles, dir.path() / "vms" / "copy.qcow2", "delta"));
}

}  // namespace
