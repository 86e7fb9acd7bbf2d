// A machines folder whose name is not ASCII: the paths reach stored profiles, QEMU's arguments,
// a child's command line and messages as exact UTF-8, never through the ANSI code page.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.hpp"
#include "machines/create_vm.hpp"
#include "machines/launch.hpp"
#include "machines/qemu_args.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "tasks/runtime.hpp"
#include "tools/tools.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/new_vm.hpp"
#include "vm_profile/store.hpp"

namespace {

using win_test::EnvVar;

// What a user folder such as C:\Users\Zoë\Vandry — VMs looks like to the program.
struct NonAsciiHome {
    win_test::TempDir temp;
    std::filesystem::path home = temp / L"Zoë\\Vandry — VMs";
    bool made = std::filesystem::create_directories(home);
    EnvVar profile{L"USERPROFILE", home.native()};
    EnvVar local{L"LOCALAPPDATA", (home / L"AppData").native()};
    // The same folder as UTF-8, its non-ASCII part written here as text.
    std::string text = common::path_text(temp.path()) + "\\Zoë\\Vandry — VMs";
};

std::string json_escaped(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

TEST(Win32UnicodePaths, MachinesFolderReachesProfileArgumentsAndMessagesExactly) {
    NonAsciiHome h;
    ASSERT_TRUE(h.made);
    const std::string disk = h.text + "\\Vandry\\web.qcow2";
    EXPECT_EQ(common::path_text(vm_profile::new_disk_path("web")), disk);

    vm_profile::VmProfile p;
    p.name = "web";
    p.qcow2_path = vm_profile::new_disk_path("web");
    p.iso_path = h.home / L"Débian ✓.iso";
    p.ram_mb = 64, p.cpus = 1, p.spice_port = 5990, p.ssh_host_port = 2290;
    ASSERT_TRUE(vm_profile::save(p).ok());
    auto stored = win_test::read_bytes(h.home / L"Vandry\\profiles\\web.json");
    EXPECT_NE(stored.find("\"qcow2_path\": \"" + json_escaped(disk) + "\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"iso_path\": \"" + json_escaped(h.text + "\\Débian ✓.iso") + "\""), std::string::npos);
    auto loaded = vm_profile::load("web");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->qcow2_path.native(), p.qcow2_path.native());

    // QEMU's arguments, and the command line a child receives from them.
    auto args = machines::qemu_args(p, "whpx", {vm_profile::qmp_runtime_dir() / L"s.txt", h.home / L"q, r.qmp"});
    for (const auto& want : {"file=" + disk + ",if=virtio,format=qcow2",
                             "if=ide,media=cdrom,format=raw,readonly=on,file=" + h.text + "\\Débian ✓.iso",
                             "secret,id=spicepw,file=" + h.text + "\\AppData\\vandry\\qmp\\s.txt",
                             "unix:" + h.text + "\\q,, r.qmp,server=on,wait=off"})
        EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
    auto record = h.home / L"argv ✓.bin";
    std::vector<std::string> helper_args = {"args", common::path_text(record)};
    helper_args.insert(helper_args.end(), args.begin(), args.end());
    auto child = platform::spawn(win_test::helper_command(helper_args));
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.ok() && status->success());
    EXPECT_EQ(win_test::split_records(win_test::read_bytes(record)), args);

    // Messages that name the paths.
    vm_profile::VmProfile other = p;
    other.name = "db";
    EXPECT_EQ(machines::disk_taken_reason("web", p.qcow2_path, {other}),
              "web's disk " + disk + " is already the disk of db");
    auto refused = machines::unsafe_name_reason("a/b");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("would land outside " + h.text + "\\AppData\\vandry\\qmp"), std::string::npos) << *refused;
}

// Paths given as text (the tools' variables, here) name the same folder, and the launch's message
// names it exactly.
TEST(Win32UnicodePaths, PathGivenAsTextNamesTheSameFolder) {
    NonAsciiHome h;
    ASSERT_TRUE(h.made);
    auto qemu = h.home / L"QEMU ✓\\qemu-system-x86_64.exe";
    EnvVar var(L"VANDRY_QEMU", qemu.native());
    EXPECT_EQ(tools::path(tools::Tool::QemuSystem).native(), qemu.native());

    vm_profile::VmProfile p;
    p.name = "web";
    p.qcow2_path = h.home / L"web.qcow2";
    ASSERT_TRUE(tasks::start().ok());
    auto spawned = tasks::block_on(machines::spawn_qemu(p));
    tasks::shutdown();
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error(), "qemu-system-x86_64.exe not found at " + h.text + "\\QEMU ✓\\qemu-system-x86_64.exe");
}

// A user folder far past MAX_PATH: the locations are built and named without loss or failure.
TEST(Win32UnicodePaths, VeryLongUserFolderIsKeptWhole) {
    std::wstring long_home = L"C:\\Users\\" + std::wstring(300, L'ö');
    std::string long_text = "C:\\Users\\";
    for (int i = 0; i < 300; ++i) long_text += "ö";
    EnvVar profile(L"USERPROFILE", long_home);
    EXPECT_EQ(vm_profile::vm_dir().native(), long_home + L"\\Vandry");
    EXPECT_EQ(common::path_text(vm_profile::profile_path("web")), long_text + "\\Vandry\\profiles\\web.json");
    EXPECT_FALSE(vm_profile::load("web"));
    EXPECT_TRUE(vm_profile::list().empty());
}

}  // namespace
