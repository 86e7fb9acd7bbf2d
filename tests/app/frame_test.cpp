// The frame loop's state steps, with the background look-ups answered by the test.
#include <gtest/gtest.h>

#include <set>

#include "app/app.hpp"
#include "jobs/jobs.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Look-ups that count their calls and keep the sending ends, so the test answers when it likes.
struct FakeLookups {
    // Requests in the order they came, each with its machine's name. Keeping a sender leaves the
    // look-up pending, sending answers it, and destroying it unused ends the look-up without an
    // answer.
    std::vector<std::pair<std::string, tasks::Sender<app::DiskInfoResult>>> disk;
    std::vector<std::pair<std::string, tasks::Sender<app::SnapshotsResult>>> snapshots;
    std::vector<tasks::Sender<bool>> share;
    // The machine names of each scan. A scan has no channel, so nothing is answered.
    std::vector<std::vector<std::string>> scans;

    // The callbacks hold a pointer to this object, so it has to stay in place and outlive the app
    // that calls them.
    app::Lookups make() {
        return {
            [this](vm_profile::VmProfile p) {
                auto [tx, rx] = tasks::oneshot<app::DiskInfoResult>();
                disk.emplace_back(p.name, std::move(tx));
                // The explicit move is needed, since a name from a structured binding is not moved
                // implicitly on return.
                return std::move(rx);
            },
            [this](vm_profile::VmProfile p) {
                auto [tx, rx] = tasks::oneshot<app::SnapshotsResult>();
                snapshots.emplace_back(p.name, std::move(tx));
                return std::move(rx);
            },
            [this] {
                auto [tx, rx] = tasks::oneshot<bool>();
                share.push_back(std::move(tx));
                return std::move(rx);
            },
            [this](std::vector<vm_profile::VmProfile> ps) {
                std::vector<std::string> names;
                for (auto& p : ps) names.push_back(p.name);
                scans.push_back(names);
            },
        };
    }
};

// Runs the app's state step with times chosen by the test, so waits of seconds are checked without
// sleeping. Each case has its own home folder, look-ups and app.
class FrameLoop : public ::testing::Test {
protected:
    // The fake look-ups go in before the first frame, so no case here starts the real ones.
    void SetUp() override {
        testing_support::ensure_runtime();
        app.lookups = fake.make();
        // Jobs finished by earlier cases of this process are not this frame loop's business.
        ASSERT_TRUE(testing_support::eventually([] { return jobs::running_count() == 0; }, std::chrono::seconds(20)));
        (void)jobs::finished_since(app.seen_jobs);
    }
    // Saves only the profile; the disk image it names is not created. A failed check here leaves
    // this helper, not the test that called it.
    void add(const std::string& name) {
        vm_profile::VmProfile p;
        p.name = name;
        p.qcow2_path = vm_profile::vm_dir() / (name + ".qcow2");
        p.ram_mb = 512;
        p.cpus = 1;
        ASSERT_TRUE(vm_profile::save(p));
    }
    // The argument is the time since t0, not since the last frame: frame(1s) followed by frame(2s)
    // are one second apart.
    app::VandryApp::Frame frame(Clock::duration at = 0s) { return app.update_state(t0 + at); }

    // The order of these members matters: they are destroyed in reverse, so the app goes before
    // the look-ups its callbacks point to, and the home folder goes last.
    testing_support::TempHome home;
    FakeLookups fake;
    app::VandryApp app;
    Clock::time_point t0 = Clock::now();
};

TEST_F(FrameLoop, EmptyFolderStillScansOnTheFirstFrame) {
    auto f = frame();
    EXPECT_TRUE(f.profiles().empty());
    EXPECT_FALSE(app.selected);
    EXPECT_FALSE(f.selected);
    EXPECT_TRUE(fake.disk.empty());
    // The scan is called even with no machines to give it.
    EXPECT_EQ(fake.scans.size(), 1u);
    EXPECT_EQ(fake.share.size(), 1u);
    frame(1s);
    EXPECT_EQ(fake.share.size(), 1u) << "the share is asked once at start";
}

TEST_F(FrameLoop, DefaultSelectionIsKeptWhenTheProfileGoes) {
    // Added in reverse, to show that the list is sorted and that the default choice is its first
    // entry.
    add("b-vm");
    add("a-vm");
    auto f = frame();
    ASSERT_EQ(f.profiles().size(), 2u);
    EXPECT_EQ(f.profiles()[0].name, "a-vm");
    EXPECT_EQ(app.selected, "a-vm");
    // The app keeps the selected name, while the frame gives its index in this frame's list.
    EXPECT_EQ(f.selected, 0u);
    std::filesystem::remove(vm_profile::profile_path("a-vm"));
    // b-vm is now first in the list, but the selection does not move on to it.
    f = frame(1s);
    EXPECT_EQ(app.selected, "a-vm") << "never cleared automatically";
    EXPECT_FALSE(f.selected) << "no page for a missing profile";
}

TEST_F(FrameLoop, CapacityLookupsStartOncePruneAndCollect) {
    add("a-vm");
    add("b-vm");
    frame();
    ASSERT_EQ(fake.disk.size(), 2u);
    frame(1s);
    EXPECT_EQ(fake.disk.size(), 2u) << "pending look-ups are not started again";

    // Index 0 is a-vm, because the look-ups start in list order.
    fake.disk[0].second.send(app::DiskInfoResult(machines::DiskInfo{1ull << 30, 1000}));
    { auto drop = std::move(fake.disk[1].second); }  // the task ended without sending
    frame(2s);
    ASSERT_TRUE(app.disk_info_cache.contains("a-vm"));
    EXPECT_EQ(app.disk_info_cache.at("a-vm")->virtual_size, 1ull << 30);
    ASSERT_TRUE(app.disk_info_cache.contains("b-vm"));
    // A look-up that ends without an answer is stored as an error, so it is no longer pending.
    EXPECT_EQ(app.disk_info_cache.at("b-vm").error(), "disk info lookup ended unexpectedly");
    EXPECT_TRUE(app.disk_info_pending.empty());

    std::filesystem::remove(vm_profile::profile_path("b-vm"));
    add("c-vm");
    frame(3s);
    EXPECT_FALSE(app.disk_info_cache.contains("b-vm")) << "pruned with its profile";
    EXPECT_TRUE(app.disk_info_pending.contains("c-vm"));
    // Two at the start and one for c-vm: neither the answered look-up nor the failed one was
    // started again.
    EXPECT_EQ(fake.disk.size(), 3u);
}

// A long list looks up disk facts only for the rows in view and the selected machine: at start the
// first rows of the list, then the rows the list drew. A job that touched a disk has it read
// again, its old facts on show meanwhile.
TEST_F(FrameLoop, DiskFactsAreLookedUpForRowsInViewOnly) {
    for (int i = 0; i < 200; ++i) add("m" + std::to_string(i));
    // Chosen before the first frame, so the default selection does not replace it, and far enough
    // down not to be among the first rows.
    app.selected = "m150";
    frame();
    auto names = [&] {
        std::set<std::string> out;
        for (auto& [name, tx] : fake.disk) out.insert(name);
        return out;
    };
    // The 32 first rows, m0 to m31, and m150 make 33. The count is taken from the requests
    // themselves, since the set of names would hide a repeated one.
    EXPECT_EQ(fake.disk.size(), app::EAGER_DISK_LOOKUPS + 1);
    EXPECT_TRUE(names().contains("m150")) << "the selected machine";
    EXPECT_TRUE(names().contains("m31")) << "natural order: m0..m31 come first";
    EXPECT_FALSE(names().contains("m100"));

    app.list_drawn = true;
    // Only m120 and m121 are new here: m0 has been asked for already, and "gone" has no profile.
    app.rows_in_view = {"m0", "m120", "m121", "gone"};
    frame(1s);
    EXPECT_EQ(fake.disk.size(), app::EAGER_DISK_LOOKUPS + 3);
    EXPECT_TRUE(names().contains("m121"));

    // Everything is answered, so that below only the stale marks can start a look-up.
    for (auto& [name, tx] : fake.disk) tx.send(app::DiskInfoResult(machines::DiskInfo{1ull << 30, 1000}));
    frame(2s);
    EXPECT_TRUE(app.disk_info_pending.empty());
    const auto before = fake.disk.size();
    app.disk_info_stale.insert("m120");
    app.disk_info_stale.insert("m5");  // not in view: read when it is
    frame(3s);
    ASSERT_EQ(fake.disk.size(), before + 1);
    EXPECT_EQ(fake.disk.back().first, "m120");
    EXPECT_TRUE(app.disk_info_cache.contains("m120")) << "the old facts stay on show";
    // The mark stays until the row comes into view, so the need to read the disk again is not
    // lost.
    EXPECT_TRUE(app.disk_info_stale.contains("m5"));
}

// Which machines share a disk is worked out again when the disks' folder changes (a link made
// there), at most every two seconds, and a change seen early is not forgotten.
TEST_F(FrameLoop, DiskSharingFollowsTheDisksFolder) {
    add("a-vm");
    add("b-vm");
    // The link made below needs a real file to lead to, so that both paths name the same disk.
    testing_support::write_text(vm_profile::vm_dir() / "a-vm.qcow2", "disk");
    frame();
    EXPECT_TRUE(app.sharers_of("b-vm").empty());
    std::filesystem::create_symlink(vm_profile::vm_dir() / "a-vm.qcow2", vm_profile::vm_dir() / "b-vm.qcow2");
    frame(1s);
    EXPECT_TRUE(app.sharers_of("b-vm").empty()) << "not yet two seconds";
    // Another frame before the two seconds are over. If it dropped the change seen at 1 s, the
    // frame at 2.5 s would have no reason to look again, since the folder has not changed since.
    frame(1500ms);
    frame(2500ms);
    EXPECT_EQ(app.sharers_of("b-vm"), std::vector<std::string>{"a-vm"});
}

TEST_F(FrameLoop, BackgroundScanAtMostEveryTenSeconds) {
    add("a-vm");
    frame();
    frame(9990ms);
    EXPECT_EQ(fake.scans.size(), 1u) << "9.99 s is not enough";
    // Exactly ten seconds is enough, and the next wait counts from here: the frame at 19 s is only
    // nine seconds later.
    frame(10s);
    EXPECT_EQ(fake.scans.size(), 2u);
    EXPECT_EQ(fake.scans[1], std::vector<std::string>{"a-vm"});
    frame(19s);
    EXPECT_EQ(fake.scans.size(), 2u);
}

TEST_F(FrameLoop, MissingToolsAreLookedForEveryTwoSeconds) {
    EXPECT_TRUE(frame().missing.empty()) << "both tools are installed here";
    // A path that does not exist stands for a tool that is not installed.
    tools::set_override(tools::Tool::RemoteViewer, std::filesystem::path("/nonexistent/remote-viewer"));
    EXPECT_TRUE(frame(1990ms).missing.empty()) << "not looked at again yet";
    auto later = frame(2s).missing;
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].label, "virt-viewer 11");
    tools::set_override(tools::Tool::RemoteViewer, std::nullopt);
    // The tool is back, but the last look was at 2 s, so the old answer holds until 4 s.
    EXPECT_EQ(frame(3s).missing.size(), 1u);
    EXPECT_TRUE(frame(4s).missing.empty()) << "an installed tool's notice goes away on its own";
}

TEST_F(FrameLoop, CreateOutcome) {
    // Puts a new channel in place with its answer already in it, as if a creation had just ended,
    // so the next frame finds it.
    auto send = [&](app::CreateResult r) {
        auto [tx, rx] = tasks::oneshot<app::CreateResult>();
        app.create_rx = std::move(rx);
        app.creating = true;
        tx.send(std::move(r));
    };
    app.show_create_form = true;
    app.new_name = "brand-new";
    app.new_iso_path = "/isos/debian.iso";
    app.new_udp_ports = {4434};
    app.new_ram_mb = 8192;
    send(common::err("qemu-img: disk exists"));
    frame();
    EXPECT_FALSE(app.creating);
    EXPECT_TRUE(app.show_create_form) << "an error keeps the form open with its values";
    EXPECT_EQ(app.new_name, "brand-new");
    // Once the answer is taken the channel is dropped, so the same result is not handled twice.
    EXPECT_FALSE(app.create_rx);

    // No profile of this name was saved, so the name can be selected while the frame has no index
    // for it.
    send(std::string("brand-new"));
    auto f = frame(1s);
    EXPECT_EQ(app.selected, "brand-new") << "selected although not listed yet";
    EXPECT_FALSE(f.selected);
    EXPECT_FALSE(app.show_create_form);
    EXPECT_TRUE(app.new_name.empty());
    EXPECT_FALSE(app.new_iso_path);
    EXPECT_TRUE(app.new_udp_ports.empty());
    EXPECT_EQ(app.new_ram_mb, 8192u) << "other fields keep their values";

    auto [tx, rx] = tasks::oneshot<app::CreateResult>();
    app.create_rx = std::move(rx);
    { auto drop = std::move(tx); }
    frame(2s);
    // Unlike a disk look-up, an end without an answer is not turned into an error here: the
    // receiver stays in place.
    EXPECT_TRUE(app.create_rx) << "a closed channel waits until replaced";
}

TEST_F(FrameLoop, CheckpointListRequestsAndReloads) {
    add("a-vm");
    frame();
    EXPECT_TRUE(fake.snapshots.empty()) << "only on the Checkpoints tab";
    app.tab = app::Tab::Checkpoints;
    frame(1s);
    ASSERT_EQ(fake.snapshots.size(), 1u);
    EXPECT_EQ(app.snapshots_for, "a-vm");
    // The first request is still open, and staying on the tab must not send another.
    frame(2s);
    EXPECT_EQ(fake.snapshots.size(), 1u);

    fake.snapshots[0].second.send(app::SnapshotsResult(std::vector<machines::Snapshot>{{"base", "t", 0}}));
    frame(3s);
    ASSERT_EQ(app.snapshots.size(), 1u);
    EXPECT_FALSE(app.snapshots_rx);
    EXPECT_EQ(fake.snapshots.size(), 1u) << "already loaded for this machine";

    // Two checkpoint jobs finishing in the same frame: one reload.
    app.selected_checkpoint = "base";
    auto one = jobs::push(jobs::JobKind::Checkpoint, "a-vm", "Checkpoint 'x'");
    auto two = jobs::push(jobs::JobKind::Checkpoint, "a-vm", "Delete 'base'");
    // One job fails and the other succeeds; the one success is enough to clear the chosen
    // checkpoint.
    jobs::finish(one, common::Outcome(common::err("refused")));
    jobs::finish(two, common::Outcome(std::string("Deleted")));
    frame(4s);
    // One request more than before, not one for each finished job.
    EXPECT_EQ(fake.snapshots.size(), 2u);
    EXPECT_FALSE(app.selected_checkpoint) << "a successful checkpoint job clears the choice";

    fake.snapshots[1].second.send(app::SnapshotsResult(common::err("qemu-img: locked")));
    frame(5s);
    // A failed reload empties the list, so the earlier "base" is not left beside the error.
    EXPECT_TRUE(app.snapshots.empty());
    EXPECT_EQ(app.snapshots_error, "qemu-img: locked");

    auto machine = jobs::push(jobs::JobKind::Machine, "a-vm", "Start VM");
    jobs::finish(machine, common::Outcome(std::string("a-vm is running")));
    frame(6s);
    EXPECT_EQ(fake.snapshots.size(), 3u) << "machine jobs reload the list too";
    auto backup = jobs::push(jobs::JobKind::Backup, "a-vm", "Back up disk");
    jobs::finish(backup, common::Outcome(std::string("ok")));
    // The open request is answered first, so a pending look-up cannot be what keeps a new one from
    // starting.
    fake.snapshots[2].second.send(app::SnapshotsResult(std::vector<machines::Snapshot>{}));
    frame(7s);
    // A second frame gives a reload that comes late the chance to show.
    frame(8s);
    EXPECT_EQ(fake.snapshots.size(), 3u) << "backup jobs do not";
}

TEST_F(FrameLoop, ShareStatusAfterAirlockJobs) {
    frame();
    ASSERT_EQ(fake.share.size(), 1u);
    // No value yet, which differs from the known false checked after the first answer.
    EXPECT_FALSE(app.share_open);
    fake.share[0].send(false);
    frame(1s);
    EXPECT_EQ(app.share_open, false);
    // A finished job of this kind makes the next frame ask for the share's state again.
    auto id = jobs::push(jobs::JobKind::SharedFolder, "host", "Open shared folder");
    jobs::finish(id, common::Outcome(std::string("Share is open")));
    frame(2s);
    ASSERT_EQ(fake.share.size(), 2u);
    EXPECT_EQ(app.share_open, false) << "the old state stays until the answer";
    fake.share[1].send(true);
    frame(3s);
    EXPECT_EQ(app.share_open, true);
}

TEST_F(FrameLoop, ChangesOnDiskShowWithinOneFrame) {
    add("a-vm");
    EXPECT_EQ(frame().profiles().size(), 1u);
    // Edited in place, as a text editor or a script would: the name inside the file changes.
    auto file = vm_profile::profile_path("a-vm");
    auto text = testing_support::read_text(file);
    // The quotes are part of the search, so the six characters match the name and not the disk
    // path, which goes on after a-vm. If nothing matched, replace would throw instead of leaving
    // the file as it was.
    testing_support::write_text(file, text.replace(text.find("\"a-vm\""), 6, "\"z-vm\""));
    auto f = frame(1s);
    ASSERT_EQ(f.profiles().size(), 1u);
    EXPECT_EQ(f.profiles()[0].name, "z-vm");
    EXPECT_FALSE(app.disk_info_pending.contains("a-vm")) << "the old name's look-up is pruned";
    EXPECT_TRUE(app.disk_info_pending.contains("z-vm"));
    // A file that cannot be parsed is left out, and the valid profile beside it stays listed.
    testing_support::write_text(vm_profile::profiles_dir() / "b.json", "{ not json");
    EXPECT_EQ(frame(2s).profiles().size(), 1u);
    // The file still has its old name, a-vm, although the profile in it is now called z-vm.
    std::filesystem::remove(file);
    EXPECT_TRUE(frame(3s).profiles().empty());
    std::filesystem::remove_all(vm_profile::profiles_dir());
    EXPECT_TRUE(frame(4s).profiles().empty());
    // Saving creates the folder again, so its watch has to start anew.
    add("c-vm");
    EXPECT_EQ(frame(5s).profiles().size(), 1u) << "a recreated folder is watched again";
}

TEST(FrameLoopReal, RealCapacityLookupOnARealImage) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    // qemu-img does not create missing folders, so this one must exist before the image is made.
    std::filesystem::create_directories(vm_profile::vm_dir());
    vm_profile::VmProfile p;
    p.name = "real-disk";
    p.qcow2_path = vm_profile::vm_dir() / "real-disk.qcow2";
    p.ram_mb = 512;
    p.cpus = 1;
    ASSERT_TRUE(vm_profile::save(p));
    platform::Command c;
    c.program = "/usr/bin/qemu-img";
    c.args = {"create", "-q", "-f", "qcow2", p.qcow2_path.string(), "3G"};
    auto made = platform::run_capture(c);
    ASSERT_TRUE(made && made->status.success());

    // Nothing replaces the look-ups here, so the app uses its own.
    app::VandryApp app;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            // Each step both starts and collects look-ups, so it is repeated, with the real clock,
            // until the answer is in.
            app.update_state(Clock::now());
            return app.disk_info_cache.contains("real-disk");
        },
        std::chrono::seconds(15)));
    // An entry in the cache may also be an error, so its success is checked before the size is
    // read.
    ASSERT_TRUE(app.disk_info_cache.at("real-disk")) << app.disk_info_cache.at("real-disk").error();
    // qemu-img's 3G is 3 times 2 to the 30, or 3221225472 bytes. This is the disk's virtual size;
    // the new image file itself is far smaller.
    EXPECT_EQ(app.disk_info_cache.at("real-disk")->virtual_size, 3ull << 30);
}

}  // namespace
