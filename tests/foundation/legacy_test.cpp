// The legacy machine's import: once, only into an empty place, never over what the user has.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vm_profile/legacy.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace {

using testing_support::read_text;
using testing_support::TempHome;
using testing_support::write_text;

TEST(LegacyImport, TheProfileWrittenIsTheHandLaunchedSession) {
    TempHome home;
    write_text(vm_profile::vm_dir() / "corvane-host.qcow2", "");
    vm_profile::import_legacy_machine();
    auto p = vm_profile::load("corvane-host");
    ASSERT_TRUE(p);
    vm_profile::VmProfile want;
    want.name = "corvane-host";
    want.qcow2_path = home.home() / "Vandry" / "corvane-host.qcow2";
    want.ram_mb = 4096;
    want.cpus = 2;
    want.spice_port = 5930;
    want.ssh_host_port = 2222;
    want.extra_udp_hostfwds = {4434, 4435, 4436, 4437};
    want.cpu_model = "qemu64";
    want.notes = "Imported from the pre-existing hand-launched session.";
    EXPECT_EQ(*p, want);
    EXPECT_EQ(vm_profile::list().size(), 1u) << "the import's memory is no profile";
}

// Each case: what is at the profile's path when the program starts with the disk image present,
// what is there after the start, and whether, once that is deleted, the next start brings the
// machine back (never, once something was there or was imported).
TEST(LegacyImport, ImportsOnceAndOnlyIntoAnEmptyPlace) {
    const std::string typo = "{\n  \"name\": \"corvane-host\",\n  \"cpus\": 2,,\n  \"ram_mb\": 16384\n}";
    const std::string own =
        R"({"name":"corvane-host","qcow2_path":"/elsewhere/c.qcow2","ram_mb":8192,"cpus":8,)"
        R"("spice_port":5999,"ssh_host_port":2299,"notes":"mine"})";
    struct Case {
        const char* what;
        std::optional<std::string> before;  // none: nothing there
        bool link = false;                  // a link to nowhere instead of a file
    } cases[] = {
        {"nothing there", std::nullopt},
        {"a file that does not parse", typo},
        {"a valid profile of the user's", own},
        {"an empty file", std::string()},
        {"a link to nowhere", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        auto file = vm_profile::profile_path("corvane-host");
        write_text(vm_profile::vm_dir() / "corvane-host.qcow2", "");
        if (c.before) write_text(file, *c.before);
        if (c.link) {
            std::filesystem::create_directories(file.parent_path());
            std::filesystem::create_symlink(home.home() / "gone.json", file);
        }

        vm_profile::import_legacy_machine();
        if (c.link) {
            EXPECT_TRUE(std::filesystem::is_symlink(file));
            EXPECT_FALSE(std::filesystem::exists(home.home() / "gone.json")) << "written through the link";
        } else if (c.before) {
            EXPECT_EQ(read_text(file), *c.before) << "the file there is left byte for byte";
        } else {
            EXPECT_EQ(vm_profile::load("corvane-host"), vm_profile::legacy_profile());
        }
        vm_profile::import_legacy_machine();  // a second start changes nothing either
        if (c.before) {
            EXPECT_EQ(read_text(file), *c.before);
        }

        std::filesystem::remove(file);
        vm_profile::import_legacy_machine();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << "the deleted machine came back";
    }
}

TEST(LegacyImport, WithoutItsDiskNothingIsWrittenAndALaterDiskIsStillImported) {
    TempHome home;
    vm_profile::import_legacy_machine();
    EXPECT_FALSE(std::filesystem::exists(vm_profile::vm_dir())) << "nothing is created for a machine that is not there";
    write_text(vm_profile::vm_dir() / "corvane-host.qcow2", "");
    vm_profile::import_legacy_machine();
    EXPECT_TRUE(vm_profile::load("corvane-host"));
}

}  // namespace
