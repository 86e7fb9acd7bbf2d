// What a killed run leaves behind, picked by exact name and age, and cleared from real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/support.hpp"
#include "vm_profile/litter.hpp"
#include "vm_profile/locations.hpp"

namespace {

using platform::FolderEntry;
using vm_profile::LitterPlace;
using Kind = FolderEntry::Kind;
using std::chrono::seconds;

// One second on either side of the limit. The table also has an entry of exactly 60 seconds that
// is not picked, so a file must be older than a minute, not merely a minute old.
constexpr seconds OLD{61};
constexpr seconds YOUNG{59};

// One row of the table: a folder entry, the place it is found in, and whether it counts as litter
// there. The entry's braces give name, kind, a flag that must be true for a pick, age and, where
// the outcome turns on it, the size.
struct LitterCase {
    LitterPlace place;
    FolderEntry entry;
    bool picked;
};

// Many rejected rows differ in one point from a row that is picked, so a failure names the rule
// that broke. For example ".web.json.ABCDEFG" has seven characters at its end, which fits neither
// form, and ".web.json.ABCDEFGH" has eight, but G and H are no hex digits. The same names also
// appear under another place, because a name counts as litter only in the folder where it is made.
TEST(Litter, PicksOnlyOurOwnOldFilesByTheirExactNames) {
    const LitterCase cases[] = {
        // A profile save's temporary: six letters and digits (POSIX) or eight hex digits (Windows).
        {LitterPlace::Profiles, {".web.json.Ab3dE9", Kind::File, true, OLD}, true},
        {LitterPlace::Profiles, {".my_vm-2.json.0123abcd", Kind::File, true, OLD}, true},
        {LitterPlace::Profiles, {".web.json.Ab3dE9", Kind::File, true, YOUNG}, false},
        {LitterPlace::Profiles, {".web.json.Ab3dE9", Kind::File, true, seconds(60)}, false},
        {LitterPlace::Profiles, {".web.json.ABCDE", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {".web.json.ABCDEFG", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {".web.json.ABCDEFGH", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {".web.json.AB-DEF", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {"web.json.tmp", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {"web.json", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {".json.Ab3dE9", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {".we b.json.Ab3dE9", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {".web.txt.Ab3dE9", Kind::File, true, OLD}, false},
        {LitterPlace::Profiles, {".web.json.Ab3dE9", Kind::Link, true, OLD}, false},
        {LitterPlace::Profiles, {".web.json.Ab3dE9", Kind::Folder, true, OLD}, false},
        {LitterPlace::Profiles, {".web.json.Ab3dE9", Kind::File, false, OLD}, false},
        {LitterPlace::Profiles, {"vandry-web.vv", Kind::File, true, OLD}, false},
        // Passwords for QEMU and for the viewer.
        {LitterPlace::Runtime, {"vandry-spice-secret-web.txt", Kind::File, true, OLD}, true},
        {LitterPlace::Runtime, {"vandry-web.vv", Kind::File, true, OLD}, true},
        {LitterPlace::Runtime, {"vandry-web.vv", Kind::File, true, YOUNG}, false},
        {LitterPlace::Runtime, {"vandry-spice-secret-.txt", Kind::File, true, OLD}, false},
        {LitterPlace::Runtime, {"vandry-.vv", Kind::File, true, OLD}, false},
        {LitterPlace::Runtime, {"vandry-web.vv.bak", Kind::File, true, OLD}, false},
        {LitterPlace::Runtime, {"other-web.vv", Kind::File, true, OLD}, false},
        {LitterPlace::Runtime, {"web.vv", Kind::File, true, OLD}, false},
        {LitterPlace::Runtime, {"web.stderr.log", Kind::File, true, OLD}, false},
        {LitterPlace::Runtime, {"web.qmp", Kind::Other, true, OLD}, false},
        {LitterPlace::Runtime, {"instance.lock", Kind::File, true, OLD}, false},
        {LitterPlace::Runtime, {"vandry-web.vv", Kind::Link, true, OLD}, false},
        {LitterPlace::Runtime, {"vandry-spice-secret-web.txt", Kind::File, false, OLD}, false},
        {LitterPlace::Runtime, {".web.json.Ab3dE9", Kind::File, true, OLD}, false},
        // A backup copy's temporary beside its target.
        {LitterPlace::Backups, {".web-1700000000.qcow2.0badf00d.partial", Kind::File, true, OLD}, true},
        {LitterPlace::Backups, {".web-1700000000-2.qcow2.12345678.partial", Kind::File, true, OLD}, true},
        {LitterPlace::Backups, {".web-1700000000.vars.qcow2.0badf00d.partial", Kind::File, true, OLD}, true},
        {LitterPlace::Backups, {".web-1700000000.vars.vars.qcow2.0badf00d.partial", Kind::File, true, OLD}, false},
        {LitterPlace::Backups, {".web-1700000000.qcow2.0badf00d.partial", Kind::File, true, YOUNG}, false},
        {LitterPlace::Backups, {".web-1700000000.qcow2.0BADF00D.partial", Kind::File, true, OLD}, false},
        {LitterPlace::Backups, {".web-1700000000.qcow2.0badf00.partial", Kind::File, true, OLD}, false},
        {LitterPlace::Backups, {".web-1700000000.img.0badf00d.partial", Kind::File, true, OLD}, false},
        {LitterPlace::Backups, {"web-1700000000.qcow2.0badf00d.partial", Kind::File, true, OLD}, false},
        // A backup's claim that a killed run never filled: empty, under a backup's exact name.
        {LitterPlace::Backups, {"web-1700000000.qcow2", Kind::File, true, OLD, 0}, true},
        {LitterPlace::Backups, {"my_vm-2-1700000000-3.qcow2", Kind::File, true, OLD, 0}, true},
        {LitterPlace::Backups, {"web-1700000000.vars.qcow2", Kind::File, true, OLD, 0}, true},
        {LitterPlace::Backups, {"web-1700000000.vars.qcow2", Kind::File, true, OLD, 196616}, false},
        {LitterPlace::Backups, {"web-1700000000.qcow2", Kind::File, true, OLD, 196616}, false},
        {LitterPlace::Backups, {"web-1700000000.qcow2", Kind::File, true, YOUNG, 0}, false},
        {LitterPlace::Backups, {"web-1700000000.qcow2", Kind::File, false, OLD, 0}, false},
        {LitterPlace::Backups, {"web-1700000000.qcow2", Kind::Link, true, OLD, 0}, false},
        {LitterPlace::Backups, {"web.qcow2", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Backups, {"-1700000000.qcow2", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Backups, {"web-1700000000-.qcow2", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Backups, {"web-17000x0000.qcow2", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Backups, {"web-1700000000.img", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Profiles, {"web-1700000000.qcow2", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Backups, {".web-1700000000.qcow2.0badf00d.partial", Kind::Folder, true, OLD}, false},
        {LitterPlace::Backups, {".web-1700000000.qcow2.0badf00d.partial", Kind::File, false, OLD}, false},
        {LitterPlace::Backups, {".web.json.Ab3dE9", Kind::File, true, OLD}, false},
        // The machines folder: a clone's or import's copy and claim, a restore's copy.
        {LitterPlace::Machines, {".web-2.qcow2.0badf00d.partial", Kind::File, true, OLD, 1 << 20}, true},
        {LitterPlace::Machines, {".web-2.vars.qcow2.0badf00d.partial", Kind::File, true, OLD}, true},
        {LitterPlace::Machines, {".web.qcow2.restoring-1", Kind::File, true, OLD, 1 << 20}, true},
        {LitterPlace::Machines, {".web.vars.qcow2.restoring-12", Kind::File, true, OLD}, true},
        {LitterPlace::Machines, {"..web.qcow2.restoring-1.0badf00d.partial", Kind::File, true, OLD}, true},
        {LitterPlace::Machines, {"web-2.qcow2", Kind::File, true, OLD, 0}, true},
        {LitterPlace::Machines, {"web-2.vars.qcow2", Kind::File, true, OLD, 0}, true},
        {LitterPlace::Machines, {"web-2.qcow2", Kind::File, true, OLD, 196616}, false},
        {LitterPlace::Machines, {"web-2.qcow2", Kind::File, true, YOUNG, 0}, false},
        {LitterPlace::Machines, {"web-2.qcow2", Kind::Link, true, OLD, 0}, false},
        {LitterPlace::Machines, {"web-2.qcow2", Kind::File, false, OLD, 0}, false},
        {LitterPlace::Machines, {".web-2.qcow2.0badf00d.partial", Kind::File, true, YOUNG}, false},
        {LitterPlace::Machines, {".web.qcow2.restoring-", Kind::File, true, OLD}, false},
        {LitterPlace::Machines, {".web.img.restoring-1", Kind::File, true, OLD}, false},
        {LitterPlace::Machines, {"web.qcow2.restoring-1", Kind::File, true, OLD}, false},
        {LitterPlace::Machines, {".web.img.0badf00d.partial", Kind::File, true, OLD}, false},
        {LitterPlace::Machines, {"notes.txt", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Machines, {"my disk.qcow2", Kind::File, true, OLD, 0}, false},
        {LitterPlace::Backups, {".web.qcow2.restoring-1", Kind::File, true, OLD}, false},
    };
    // Each entry is handed over as the whole listing of its folder, so the answer can depend on
    // nothing but the place and that entry.
    for (const auto& c : cases) {
        // No names of disks in use are passed here. That is why an old, empty "web-2.qcow2" in the
        // machines folder is picked; the next test shows how naming a disk protects it.
        auto picked = vm_profile::litter_in(c.place, {c.entry});
        EXPECT_EQ(picked, c.picked ? std::vector<std::string>{c.entry.name} : std::vector<std::string>{})
            << c.entry.name << " in place " << static_cast<int>(c.place);
    }
}

// A profile's disk in the machines folder is never taken for an empty claim; beside a disk kept
// elsewhere, only a restore's copies of the files named are picked.
TEST(Litter, DisksOfProfilesAndForeignFoldersAreLeftAlone) {
    // The two entries are alike in kind, age and size and differ in name alone, so only the list
    // of disks in use can tell them apart.
    const std::vector<FolderEntry> machines = {{"web.qcow2", Kind::File, true, OLD, 0},
                                               {"web-2.qcow2", Kind::File, true, OLD, 0}};
    // Without the third argument both names would come back. An empty file that a profile points
    // at must stay, or clearing would delete a machine's disk.
    EXPECT_EQ(vm_profile::litter_in(LitterPlace::Machines, machines, {"web.qcow2"}),
              std::vector<std::string>{"web-2.qcow2"});
    // Names here need not follow the program's own pattern: "my disk.img" has a space and another
    // extension. What counts is a dot, the given file name, ".restoring-" and a number, or that
    // whole name with one more dot before it and a ".partial" ending behind it.
    const std::vector<FolderEntry> elsewhere = {
        {".my disk.img.restoring-1", Kind::File, true, OLD, 1 << 20},
        {"..my disk.img.restoring-2.0badf00d.partial", Kind::File, true, OLD},
        {".other.img.restoring-1", Kind::File, true, OLD},
        {".my disk.img.0badf00d.partial", Kind::File, true, OLD},
        {"web-2.qcow2", Kind::File, true, OLD, 0},
        {".my disk.img.restoring-3", Kind::File, true, YOUNG},
    };
    // Of the six, the third belongs to a file that was not named, the fourth has no restoring
    // part, the fifth is an empty claim, which is not looked for here, and the sixth is too young.
    // The comparison also fixes the order: picks come back as they were listed.
    EXPECT_EQ(vm_profile::restore_litter_in(elsewhere, {"my disk.img"}),
              (std::vector<std::string>{".my disk.img.restoring-1", "..my disk.img.restoring-2.0badf00d.partial"}));
}

// Sets the entry's own modification time (a link's, not its target's) that many seconds back.
void age(const std::filesystem::path& p, seconds back) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= back.count();
    times[1] = times[0];
    // A failed ASSERT leaves this helper only. The calling test is marked as failed but runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Runs the clearing against real files. The order of the set-up matters: everything is written
// first and aged afterwards, because writing a file gives it a fresh modification time.
TEST(Litter, StartUpClearingRemovesOnlyOldLeftOversOfOurOwn) {
    // Must stand before the folders are looked up, so that the paths below lie in the temporary
    // home and not in the real one.
    testing_support::TempHome home;
    auto profiles = vm_profile::profiles_dir();
    auto runtime = vm_profile::qmp_runtime_dir();
    auto backups = vm_profile::vm_dir() / "backups";
    for (const auto& d : {profiles, runtime, backups}) std::filesystem::create_directories(d);
    const std::vector<std::filesystem::path> gone = {
        profiles / ".web.json.Ab3dE9",
        runtime / "vandry-spice-secret-web.txt",
        runtime / "vandry-web.vv",
        backups / ".web-1700000000.qcow2.0badf00d.partial",
        backups / "web-1700000001.qcow2",  // an empty claim
    };
    // Several of these miss being litter by a single point: ".web.json.ABCDEF1" ends in seven
    // characters, and "web-1700000000.qcow2" has a backup's name but gets a byte of content below.
    std::vector<std::filesystem::path> kept = {
        profiles / "web.json",
        profiles / "web.json.tmp",
        profiles / ".web.json.ABCDEF1",
        backups / "web-1700000000.qcow2",
        runtime / "web.stderr.log",
        profiles / "vandry-web.vv",                          // a right name in the wrong folder
        runtime / ".web-1700000000.qcow2.0badf00d.partial",  // likewise
    };
    // The claim has to be empty to be picked, so it gets no content. The ".partial" file has
    // ".partial" as its extension and is filled like the rest.
    for (const auto& f : gone) testing_support::write_text(f, f.extension() == ".qcow2" ? "" : "x");
    for (const auto& f : kept) testing_support::write_text(f, "x");
    auto young = runtime / "vandry-young.vv";
    testing_support::write_text(young, "x");
    // Joins the list so that the loop at the end checks it too, although its name is right and
    // only its age keeps it.
    kept.push_back(young);
    // A link with our name, pointing at a file that must survive, and a folder with our name.
    auto target = home.home() / "precious.txt";
    testing_support::write_text(target, "keep");
    auto link = runtime / "vandry-link.vv";
    std::filesystem::create_symlink(target, link);
    auto folder = profiles / ".dir.json.Ab3dE9";
    std::filesystem::create_directories(folder);
    // A file with our name that another account owns (possible to make only as the superuser).
    auto foreign = runtime / "vandry-spice-secret-foreign.txt";
    testing_support::write_text(foreign, "x");
    // Without the right to give files away this fails and the file stays our own. The result is
    // kept because it decides what the last check expects.
    bool chowned = ::lchown(foreign.c_str(), 4242, 4242) == 0;
    for (const auto& f : gone) age(f, seconds(120));
    for (const auto& f : kept) age(f, seconds(120));
    // Has to follow the loop over the kept files: that loop sets this file 120 seconds back as
    // well, and it would then be old enough to be removed.
    age(young, seconds(5));
    // The link and its target are aged separately, so neither is spared merely for being young.
    for (const auto& p : {target, link, folder, foreign}) age(p, seconds(120));

    vm_profile::clear_litter();

    // symlink_status looks at the name itself, so even a link to nowhere left there would count as
    // still existing.
    for (const auto& f : gone) EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f))) << f;
    for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    // Name and age are right for the runtime folder, so it is the kind of entry that saves the
    // link, and likewise the folder below.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testing_support::read_text(target), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Holds in both settings: as the superuser the file belongs to someone else and must stay,
    // true against true; otherwise it is an old file of our own and must go, false against false.
    EXPECT_EQ(std::filesystem::exists(foreign), chowned) << "another account's file was removed, or ours was kept";
}

// On a first start none of the folders exist. Clearing must get through that without throwing, and
// must not create the folders it looks into.
TEST(Litter, MissingFoldersAreNoTrouble) {
    testing_support::TempHome home;
    vm_profile::clear_litter();
    EXPECT_FALSE(std::filesystem::exists(vm_profile::vm_dir()));
    EXPECT_FALSE(std::filesystem::exists(vm_profile::qmp_runtime_dir()));
}

}  // namespace
