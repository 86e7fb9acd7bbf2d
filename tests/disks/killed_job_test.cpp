// A clone, restore or import whose program is killed half-way: the qemu-img it started dies with
// it, and the next start-up clean-up leaves nothing behind under any name, the claims that would
// block the same clone or import again included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "disk_fixtures.hpp"
#include "machines/clone.hpp"
#include "platform/process_table.hpp"
#include "vm_profile/litter.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace disks_test;
using tasks::block_on;
namespace fs = std::filesystem;
using Answer = common::Result<std::string>;

std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(fs::relative(it->path(), dir).string());
    return out;
}

// Everything below the folders made older than the clean-up's age, as files of a run killed
// minutes ago are.
void age(const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs)
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::minutes(5));
}

// The qemu-img processes whose command line names something in `dir`.
int tools_working_in(const fs::path& dir) {
    platform::ProcessTable table;
    table.refresh_all();
    int n = 0;
    for (const auto& [pid, info] : table.all()) {
        bool img = false, here = false;
        for (const auto& a : info.args) {
            img = img || a.find("qemu-img") != std::string::npos;
            here = here || a.find(dir.string()) != std::string::npos;
        }
        n += img && here;
    }
    return n;
}

bool has_partial(const fs::path& dir) {
    for (const auto& name : tree(dir))
        if (name.ends_with(".partial")) return true;
    return false;
}

class KilledJobs : public RuntimeTest {
protected:
    void SetUp() override {
        fs::create_directories(vm_profile::vm_dir() / "backups");
        // qemu-img at 1 MiB/s, so a conversion is still going when the program is killed.
        testing_support::write_text(slow_ / "qemu-img",
                                    "#!/bin/sh\nif [ \"$1\" = convert ]; then shift; exec /usr/bin/qemu-img convert -r 1M "
                                    "\"$@\"; fi\nexec /usr/bin/qemu-img \"$@\"\n");
        fs::permissions(slow_ / "qemu-img", fs::perms::owner_all);
    }

    vm_profile::VmProfile machine(const std::string& name, const fs::path& disk, const std::string& size = "64M") {
        auto p = profile_for(name, disk);
        run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", disk.string(), size});
        guest_write(disk, "0x5a", "0", "32M");
        EXPECT_TRUE(vm_profile::save(p).ok());
        return p;
    }

    // Starts the job in a program of its own, waits until it is copying, and kills it.
    void run_and_kill(const std::vector<std::string>& args, bool through_qemu_img, const fs::path& watched) {
        platform::Command cmd;
        cmd.program = VANDRY_JOB_DRIVER;
        cmd.args = args;
        cmd.out = platform::Stdio::pipe();
        if (through_qemu_img) cmd.env_set.emplace_back("DRIVER_QEMU_IMG", (slow_ / "qemu-img").string());
        auto driver = platform::spawn(cmd);
        ASSERT_TRUE(driver) << driver.error();
        if (through_qemu_img) {
            ASSERT_TRUE(testing_support::eventually(
                [&] { return has_partial(watched) && tools_working_in(watched) > 0; }, std::chrono::seconds(20)))
                << "the conversion never began";
        } else {
            auto out = driver->take_stdout();
            char buf[16] = {};
            auto n = out->read(buf, sizeof buf);
            ASSERT_TRUE(n && *n > 0) << "the copy never began";
            ASSERT_EQ(std::string(buf, *n), "copying\n");
        }
        ASSERT_TRUE(driver->terminate());
        ASSERT_TRUE(driver->wait());
        EXPECT_TRUE(has_partial(watched)) << "the kill came too late to show anything";
        EXPECT_TRUE(testing_support::eventually([&] { return tools_working_in(watched) == 0; }, std::chrono::seconds(5)))
            << "qemu-img outlived the program";
    }

    testing_support::TempHome home_;
    testing_support::TempDir data_home_, slow_, outside_;
    EnvGuard xdg_data_{"XDG_DATA_HOME", data_home_.path().string()};
};

TEST_F(KilledJobs, NothingIsLeftAndTheSameCloneOrImportWorksAfterwards) {
    const auto dir = vm_profile::vm_dir();
    auto web = machine("web", dir / "web.qcow2");
    // An overlay's clone goes through qemu-img.
    run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "qcow2", "-b", "web.qcow2", "-F", "qcow2",
                                 (dir / "layered.qcow2").string()});
    ASSERT_TRUE(vm_profile::save(profile_for("layered", dir / "layered.qcow2")).ok());
    // A restore writes beside a disk kept outside the machines folder too.
    auto away = machine("away", outside_ / "away disk.qcow2");
    fs::copy_file(away.qcow2_path, dir / "backups" / "away-1000.qcow2");
    auto raw = outside_ / "old.raw";
    run_ok("/usr/bin/qemu-img", {"create", "-q", "-f", "raw", raw.string(), "64M"});
    run_ok("/usr/bin/qemu-io", {"-f", "raw", "-c", "write -P 0x21 0 64M", raw.string()});
    const auto machines_before = tree(dir);
    const auto outside_before = tree(outside_.path());

    struct Case {
        std::vector<std::string> args;
        bool through_qemu_img;
        fs::path watched;
    };
    const Case cases[] = {
        {{"clone", "web", "web-2"}, false, dir},
        {{"clone", "layered", "layered-2"}, true, dir},
        {{"import", "old", raw.string()}, true, dir},
        {{"restore", "away", (dir / "backups" / "away-1000.qcow2").string()}, false, outside_.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        run_and_kill(c.args, c.through_qemu_img, c.watched);
        EXPECT_NE(tree(dir), machines_before);
    }
    age({dir, outside_.path()});
    vm_profile::clear_litter();
    EXPECT_EQ(tree(dir), machines_before);
    EXPECT_EQ(tree(outside_.path()), outside_before);

    // The names the killed jobs had claimed are free again.
    auto [tx, rx] = tasks::oneshot<Answer>();
    auto again = block_on(machines::clone_machine(web, "web-2", {}, nullptr, std::move(tx)));
    EXPECT_TRUE(again.ok()) << again.error();
}

}  // namespace
