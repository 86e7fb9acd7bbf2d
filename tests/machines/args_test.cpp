// The pure parts of the machine runtime: QEMU's argument list, disk matching, exit explanations
// and the CPU list parser.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "machines/cpu_models.hpp"
#include "machines/health.hpp"
#include "machines/qemu_args.hpp"
#include "machines/stale_qemu.hpp"

namespace {

using machines::QemuExit;
using Args = std::vector<std::string>;

// The base machine for the argument tests, which change only the fields they are about. Firmware,
// ISO, 3D and extra forwards keep their defaults. The ports differ, so each can be recognised
// where it lands: 5931 in -spice, 2223 in the SSH forward.
vm_profile::VmProfile sample_profile() {
    vm_profile::VmProfile p;
    p.name = "web";
    p.qcow2_path = "/vms/web.qcow2";
    p.ram_mb = 2048;
    p.cpus = 3;
    p.spice_port = 5931;
    p.ssh_host_port = 2223;
    p.cpu_model = "Broadwell,-vmx";
    return p;
}

// Only the text of these paths matters, since the tests compare arguments and start no QEMU with
// them. Firmware and TPM stay unset; the UEFI test adds them to its own copy.
const machines::QemuLaunchFiles FILES{"/run/q/vandry-spice-secret-web.txt", "/run/q/web.qmp"};

// The options from the network card to SPICE, which the profile changes only through the netdev
// value and the SPICE port. Port 5931 and the secret's path are written out here, so they must
// change together with sample_profile and FILES.
Args tail_from_netdev(const std::string& netdev) {
    return {"-netdev", netdev, "-device", "virtio-net-pci,netdev=net0", "-device", "virtio-tablet-pci", "-device",
            "virtio-serial-pci", "-chardev", "spicevmc,id=vdagent,name=vdagent", "-device",
            "virtserialport,chardev=vdagent,name=com.redhat.spice.0", "-object",
            "secret,id=spicepw,file=/run/q/vandry-spice-secret-web.txt", "-spice",
            "port=5931,addr=localhost,password-secret=spicepw"};
}

// Comparing the whole list makes a missing, added or moved option fail here. The tests below pick
// arguments by position, so a change of order here shifts their indexes too. The comma in the CPU
// model stays single, because what follows it is a CPU flag and not part of a name.
TEST(QemuArgs, FullListWithoutIsoAndWith3dOff) {
    Args expected = {"-machine", "q35", "-accel", "kvm", "-cpu", "Broadwell,-vmx", "-m", "2048", "-smp", "3",
                     "-nodefaults", "-device", "qxl-vga,max_outputs=1,vgamem_mb=16,ram_size_mb=64,vram_size_mb=32",
                     "-drive", "file=/vms/web.qcow2,if=virtio,format=qcow2"};
    auto tail = tail_from_netdev("user,id=net0,hostfwd=tcp:127.0.0.1:2223-:22");
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.insert(expected.end(), {"-display", "none", "-qmp", "unix:/run/q/web.qmp,server=on,wait=off", "-name", "web"});
    EXPECT_EQ(machines::qemu_args(sample_profile(), "kvm", FILES), expected);
}

// Positions count from 0 with -machine: index 3 is the value of -accel and index 12 the value of
// the display's -device, so the disk's -drive starts at 13.
TEST(QemuArgs, IsoDriveFollowsDiskAnd3dSwapsDisplay) {
    auto p = sample_profile();
    p.iso_path = "/isos/debian.iso";
    p.gpu_accel = true;
    auto a = machines::qemu_args(p, "tcg", FILES);
    EXPECT_EQ(a[3], "tcg");
    EXPECT_EQ(a[12], "virtio-vga-gl,max_outputs=1");
    // Ending the range with -netdev proves that nothing else stands between the CD drive and the
    // network card.
    EXPECT_EQ(Args(a.begin() + 13, a.begin() + 18),
              (Args{"-drive", "file=/vms/web.qcow2,if=virtio,format=qcow2", "-drive",
                    "if=ide,media=cdrom,format=raw,readonly=on,file=/isos/debian.iso", "-netdev"}));
    // Searched for by name because it comes after the long tail. The assertion must come first, as
    // the next check reads the element after the one found.
    auto display = std::find(a.begin(), a.end(), "-display");
    ASSERT_NE(display, a.end());
    EXPECT_EQ(*(display + 1), "egl-headless");
}

// UEFI: the read-only code and the machine's qcow2 store as the two flash drives, after the disk so
// that savevm keeps the memory in the disk; Secure Boot adds SMM, the secure flash and the TPM.
TEST(QemuArgs, UefiFlashDrivesFollowTheDisk) {
    auto p = sample_profile();
    p.firmware = vm_profile::Firmware::Uefi;
    auto files = FILES;
    // The comma in the store's folder must come out doubled, as in a disk path: "/vms/a,b" becomes
    // "/vms/a,,b" in the expected drive.
    files.firmware = machines::FirmwareFiles{"/fw/CODE.fd", "/vms/a,b/web.vars.qcow2"};
    auto a = machines::qemu_args(p, "tcg", files);
    EXPECT_EQ(a[1], "q35");
    EXPECT_EQ(Args(a.begin() + 13, a.begin() + 20),
              (Args{"-drive", "file=/vms/web.qcow2,if=virtio,format=qcow2", "-drive",
                    "if=pflash,format=raw,unit=0,readonly=on,file=/fw/CODE.fd", "-drive",
                    "if=pflash,format=qcow2,unit=1,file=/vms/a,,b/web.vars.qcow2", "-netdev"}));
    // UEFI without Secure Boot gets no TPM.
    EXPECT_EQ(std::find(a.begin(), a.end(), "-tpmdev"), a.end());

    p.firmware = vm_profile::Firmware::UefiSecure;
    files.tpm = "/run/q/web.tpm";
    a = machines::qemu_args(p, "tcg", files);
    EXPECT_EQ(a[1], "q35,smm=on");
    // The three drives fill 13 to 18, so the Secure Boot options start at 19. The secure property
    // limits flash writes to System Management Mode, which is why it goes together with smm=on in
    // the machine type.
    EXPECT_EQ(Args(a.begin() + 19, a.begin() + 28),
              (Args{"-global", "driver=cfi.pflash01,property=secure,value=on", "-chardev",
                    "socket,id=chrtpm,path=/run/q/web.tpm", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device",
                    "tpm-tis,tpmdev=tpm0", "-netdev"}));
}

// Text from a profile can never add an option: every comma reaches QEMU doubled, and QEMU's own
// reading of the list gives back exactly the original path.
TEST(QemuArgs, CommasInProfileTextStayInsideTheirValue) {
    // Each value holds a comma followed by text that would read as an option of its own if the
    // comma stayed single.
    auto p = sample_profile();
    p.name = "a,b";
    p.qcow2_path = "/vms/evil.qcow2,format=raw";
    p.iso_path = "/isos/x,readonly=off.iso";
    machines::QemuLaunchFiles files{"/run/q,x/secret.txt", "/run/q,x/a,b.qmp"};
    auto a = machines::qemu_args(p, "kvm", files);
    // Returns the argument after the occurrence of opt numbered nth, counting from 0. Each further
    // search starts one past the last hit, or it would find the same one again. The option must
    // occur at least nth + 1 times, since the result is read without a check for the end.
    auto value_after = [&](const std::string& opt, std::size_t nth = 0) {
        auto it = a.begin();
        for (std::size_t i = 0; i <= nth; ++i) it = std::find(i ? it + 1 : it, a.end(), opt);
        return *(it + 1);
    };
    EXPECT_EQ(value_after("-drive"), "file=/vms/evil.qcow2,,format=raw,if=virtio,format=qcow2");
    EXPECT_EQ(machines::option_value(value_after("-drive"), "file"), "/vms/evil.qcow2,format=raw");
    EXPECT_EQ(machines::option_value(value_after("-drive"), "format"), "qcow2");
    // The ISO's file comes last in its drive, after readonly=on. With a single comma the path
    // would end at "/isos/x" and a second readonly setting would follow the first.
    EXPECT_EQ(machines::option_value(value_after("-drive", 1), "file"), "/isos/x,readonly=off.iso");
    EXPECT_EQ(machines::option_value(value_after("-object"), "file"), "/run/q,x/secret.txt");
    // The socket path follows "unix:" instead of a key, so option_value cannot pick it out and the
    // whole text is compared.
    EXPECT_EQ(value_after("-qmp"), "unix:/run/q,,x/a,,b.qmp,server=on,wait=off");
    EXPECT_EQ(value_after("-name"), "a,,b");
}

// The SSH forward is always first, then UDP, TCP and local TCP, each list in the profile's order.
TEST(QemuArgs, NetdevForwardsInOrder) {
    struct Case {
        std::vector<std::uint16_t> udp, tcp, local;
        std::string expected;
    };
    // An empty host address, as in "tcp::8080-:8080", listens on all the host's interfaces, while
    // SSH and the local list are bound to 127.0.0.1. Each extra forward uses the same port number
    // on both sides.
    const Case cases[] = {
        {{}, {}, {}, "user,id=net0,hostfwd=tcp:127.0.0.1:2223-:22"},
        {{4434, 4435}, {}, {}, "user,id=net0,hostfwd=tcp:127.0.0.1:2223-:22,hostfwd=udp::4434-:4434,hostfwd=udp::4435-:4435"},
        {{53}, {8080}, {5432},
         "user,id=net0,hostfwd=tcp:127.0.0.1:2223-:22,hostfwd=udp::53-:53,hostfwd=tcp::8080-:8080,"
         "hostfwd=tcp:127.0.0.1:5432-:5432"},
    };
    for (const auto& c : cases) {
        auto p = sample_profile();
        p.extra_udp_hostfwds = c.udp;
        p.extra_tcp_hostfwds = c.tcp;
        p.local_tcp_hostfwds = c.local;
        EXPECT_EQ(machines::netdev_arg(p), c.expected);
    }
}

TEST(QemuArgs, NamesThatWouldLeaveTheRuntimeFolderAreRefused) {
    // The name becomes part of file names such as the secret's and the QMP socket's. Two dots are
    // refused anywhere, even in "x..y", which leads to no parent folder, and a backslash is
    // refused on Linux as well.
    for (std::string bad : {"../etc", "a/b", "a\\b", "..", "x..y"}) EXPECT_TRUE(machines::unsafe_name_reason(bad)) << bad;
    for (std::string good : {"web", "corvane-host", "a.b", "vm_1"}) EXPECT_FALSE(machines::unsafe_name_reason(good)) << good;
    EXPECT_NE(machines::unsafe_name_reason("../etc")->find("contains a path separator or \"..\""), std::string::npos);
}

TEST(QemuArgs, AnglePathGoesFirst) {
    testing_support::EnvGuard path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(machines::angle_path_value("/opt/v/runtime/angle"), "/opt/v/runtime/angle:/usr/bin:/bin");
    // With an empty PATH no colon may follow the folder, because an empty entry in PATH means the
    // current directory.
    testing_support::EnvGuard empty("PATH", "");
    EXPECT_EQ(machines::angle_path_value("/opt/v/runtime/angle"), "/opt/v/runtime/angle");
    // Only the last two parts are checked, as the folder above them depends on where the program
    // is installed.
    auto dir = machines::angle_runtime_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename(), "angle");
    EXPECT_EQ(dir->parent_path().filename(), "runtime");
}

TEST(DiskMatching, ExactPathOnlyNeverSubstring) {
    const std::filesystem::path disk = "/vms/web.qcow2";
    struct Case {
        Args args;
        bool runs;
    };
    // Paths are compared after tidying, so "/vms//web.qcow2" and "/vms/./web.qcow2" match, while a
    // longer name or a longer parent path does not. A final -drive without a value must give false
    // and not read past the list.
    const Case cases[] = {
        {{"qemu", "-drive", "file=/vms/web.qcow2,if=virtio,format=qcow2"}, true},
        {{"qemu", "-drive", "if=virtio,file=/vms/web.qcow2"}, true},
        {{"qemu", "--drive", "file=/vms//web.qcow2,if=virtio"}, true},
        {{"qemu", "-hda", "/vms/web.qcow2"}, true},
        {{"qemu", "-drive", "file=/vms/web.qcow2.old,if=virtio"}, false},
        {{"qemu", "-drive", "file=/mnt/vms/web.qcow2,if=virtio"}, false},
        {{"qemu", "-hda", "/vms/web.qcow2.old"}, false},
        {{"qemu", "-name", "file=/vms/web.qcow2"}, false},
        {{"qemu", "-D", "/vms/web.qcow2"}, false},  // only drives count, not any argument
        {{"qemu", "-hdb", "/vms/./web.qcow2"}, true},
        {{"qemu", "-drive", "if=virtio,format=qcow2"}, false},
        {{"qemu", "-drive"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(machines::runs_disk(c.args, disk), c.runs) << c.args.back();

    // A path holding ",format=raw" is matched through QEMU's doubled commas, and only whole.
    const std::filesystem::path comma = "/vms/a,format=raw.qcow2";
    EXPECT_TRUE(machines::runs_disk({"qemu", "-drive", "file=/vms/a,,format=raw.qcow2,if=virtio"}, comma));
    // With a single comma the file value ends at "/vms/a" and "format=raw.qcow2" becomes another
    // option, so this QEMU runs a different disk.
    EXPECT_FALSE(machines::runs_disk({"qemu", "-drive", "file=/vms/a,format=raw.qcow2,if=virtio"}, comma));
}

TEST(DiskMatching, OptionListReading) {
    EXPECT_EQ(machines::option_value("file=a,,b,if=virtio", "file"), "a,b");
    EXPECT_EQ(machines::option_value("if=virtio,file=x=y", "file"), "x=y");
    // The last of two equal keys wins.
    EXPECT_EQ(machines::option_value("file=one,file=two", "file"), "two");
    EXPECT_EQ(machines::option_value("readonly,file=z", "file"), "z");
    // A key with an empty value gives an empty string, unlike an absent key, which gives no value
    // at all.
    EXPECT_EQ(machines::option_value("file=", "file"), "");
    EXPECT_FALSE(machines::option_value("if=virtio,format=qcow2", "file"));
    EXPECT_FALSE(machines::option_value("", "file"));
}

TEST(ExplainQemuExit, Table) {
    struct Case {
        std::string log;
        QemuExit how;
        int code;
        std::string expected;
    };
    // The answer joins how QEMU ended with what its log says. Blank lines and plain warnings are
    // dropped and the last three remaining lines quoted, so "one" to "five" gives "three | four |
    // five". A warning that says "failed" is kept, but does not bring up the Windows Hypervisor
    // Platform advice. The exit code counts only for Exited: the adopted and no-handle rows pass 0
    // and are not called clean.
    const Case cases[] = {
        {"", QemuExit::Exited, 0, "the guest shut itself down -- QEMU exited cleanly. Nothing on QEMU's stderr."},
        {"\r\n  \n", QemuExit::Exited, 1, "QEMU exited with code 1. Nothing on QEMU's stderr."},
        {"", QemuExit::Exited, -1073741819,
         "QEMU exited with code -1073741819. Nothing on QEMU's stderr."},
        {"qemu: warning: host doesn't support requested feature\nwarning: again\n", QemuExit::Exited, -9,
         "QEMU exited with code -9. QEMU printed only warnings, none of them a cause."},
        {"one\ntwo\n warning: skip me\nthree\r\nfour\nfive\n", QemuExit::AdoptedGone, 0,
         "stopped by something outside this app (adopted, not started here). QEMU said: three | four | five"},
        {"  only cause  \n", QemuExit::NoHandle, 0,
         "its process is gone and this app has no handle on it. QEMU said: only cause"},
        {"first\nqemu: FAILED to Initialize WHPX: x\nlast\n", QemuExit::Exited, 1,
         "QEMU exited with code 1. Windows Hypervisor Platform is off: turn it on in Windows Features, then restart."},
        {"No accelerator found!\n", QemuExit::Exited, 1,
         "QEMU exited with code 1. Windows Hypervisor Platform is off: turn it on in Windows Features, then restart."},
        {"warning: failed to initialize whpx\ncause\n", QemuExit::Exited, 1,
         "QEMU exited with code 1. QEMU said: warning: failed to initialize whpx | cause"},
        // The cause of a SPICE failure is only a warning, printed before the line naming the failure.
        // Shown without the program's name and SPICE's source location.
        {"qemu-system-x86_64: warning: host doesn't support requested feature: CPUID.01H:ECX.pni [bit 0]\n"
         "qemu-system-x86_64: warning: Spice: ../server/reds.cpp:2585:reds_init_socket: binding socket to "
         "localhost:6101 failed\nqemu-system-x86_64: failed to initialize spice server\n",
         QemuExit::Exited, 1,
         "QEMU exited with code 1. QEMU said: warning: Spice: binding socket to localhost:6101 failed | failed to "
         "initialize spice server"},
        {"qemu-system-x86_64: -drive file=a.qcow2: Failed to get \"write\" lock\nIs another process using the image "
         "[a.qcow2]?\n",
         QemuExit::Exited, 1,
         "QEMU exited with code 1. QEMU said: -drive file=a.qcow2: Failed to get \"write\" lock | Is another process "
         "using the image [a.qcow2]?"},
        // QEMU exits 0 when a signal ends it.
        {"qemu-system-x86_64: terminating on signal 15 from pid 4242 (kill)\n", QemuExit::Exited, 0,
         "QEMU was stopped from outside by signal 15 from pid 4242 (kill). Nothing on QEMU's stderr."},
        {"warning: x\nqemu-system-x86_64: terminating on signal 2\n", QemuExit::Exited, 0,
         "QEMU was stopped from outside by signal 2. QEMU printed only warnings, none of them a cause."},
        {"qemu-system-x86_64: terminating on signal 15 from pid 4242 (kill)\r\n", QemuExit::Exited, 0,
         "QEMU was stopped from outside by signal 15 from pid 4242 (kill). Nothing on QEMU's stderr."},
        // Without a signal's number the line is no signal line of QEMU's: quoted, and the exit stays clean.
        {"qemu-system-x86_64: terminating on signal \n", QemuExit::Exited, 0,
         "the guest shut itself down -- QEMU exited cleanly. QEMU said: terminating on signal"},
    };
    for (const auto& c : cases) EXPECT_EQ(machines::explain_qemu_exit(c.log, c.how, c.code), c.expected) << c.log;
}

// Only a clean exit that no signal caused is the guest powering itself off.
TEST(ExplainQemuExit, GuestPoweredOff) {
    struct Case {
        std::string log;
        QemuExit how;
        int code;
        bool powered_off;
    };
    // The signal line counts despite leading spaces or a carriage return, but not without a number
    // or inside a warning. With no log at all, code 0 is a power-off only for Exited, as the other
    // two cases have no exit code to go by.
    const Case cases[] = {
        {"", QemuExit::Exited, 0, true},
        {"qemu: warning: host doesn't support requested feature\n", QemuExit::Exited, 0, true},
        {"qemu-system-x86_64: terminating on signal 15 from pid 1 (init)\n", QemuExit::Exited, 0, false},
        {"  qemu-system-x86_64: terminating on signal 15\r\n", QemuExit::Exited, 0, false},
        {"qemu-system-x86_64: terminating on signal \n", QemuExit::Exited, 0, true},
        {"qemu-system-x86_64: terminating on signal\n", QemuExit::Exited, 0, true},
        {"qemu: warning: terminating on signal 15\n", QemuExit::Exited, 0, true},
        {"", QemuExit::Exited, 1, false},
        {"", QemuExit::AdoptedGone, 0, false},
        {"", QemuExit::NoHandle, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(machines::guest_powered_off(c.log, c.how, c.code), c.powered_off) << c.log;
}

TEST(CpuModels, BothListLayoutsAndTheirEdges) {
    struct Case {
        std::string help;
        std::vector<std::string> models;
    };
    // Reading starts at the "Available CPUs:" header and stops at "Recognized CPUID flags:", so
    // "fpu" and "pni" never become models. A repeated header is skipped, and so are blank lines
    // and alias notes. Without that header the list is empty; the one with a leading space and a
    // small "a" does not count.
    const Case cases[] = {
        // QEMU 7: the architecture comes first on every line.
        {"Available CPUs:\nx86 486                   (alias configured by machine type)\nx86 Broadwell  (alias of "
         "Broadwell-v1)\n\nx86 qemu64\nRecognized CPUID flags:\n  fpu vme\n",
         {"486", "Broadwell", "qemu64"}},
        // Newer QEMU: the model name first, indented.
        {"Available CPUs:\r\n  Broadwell     (alias of Broadwell-v1)\r\n  host\r\nAvailable CPUs:\r\n  qemu64\r\n"
         "Recognized CPUID flags:\r\n  pni\r\n",
         {"Broadwell", "host", "qemu64"}},
        {"  486\n  host\n", {}},
        {"Available CPUs:\n", {}},
        {"preamble\n available CPUs:\n  486\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(machines::parse_cpu_models(c.help), c.models) << c.help;
}

TEST(CpuModels, RealQemuAndMissingQemu) {
    auto models = machines::list_cpu_models();
    EXPECT_NE(std::find(models.begin(), models.end(), "qemu64"), models.end());
    // Finding "x86" would mean that the architecture column was taken for a model name.
    EXPECT_EQ(std::find(models.begin(), models.end(), "x86"), models.end());
    // More than ten models proves that the list came from the installed QEMU: the fallback checked
    // below has two, and one of them is qemu64, so the first check alone would accept it.
    EXPECT_GT(models.size(), 10u);
    // Set after the first call on purpose: the second call must look for QEMU again, and a list
    // remembered from the first would fail here.
    testing_support::EnvGuard qemu("VANDRY_QEMU", "/nonexistent/qemu-system-x86_64");
    EXPECT_EQ(machines::list_cpu_models(), (std::vector<std::string>{"qemu64", "host"}));
}

}  // namespace
