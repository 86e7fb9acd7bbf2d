// How a machine's processors run: its acceleration choice through to QEMU's command line on each
// kind of host, the CPU model "host" only with the hypervisor, and guests that QEMU stopped (real
// QEMU under TCG, and a stand-in for a hypervisor that stops UEFI firmware) with the one restart
// under software emulation that the host's rule makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "machine_support.hpp"
#include "platform/process_table.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "machines/acceleration.hpp"
#include "machines/guest_stop.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "vm_profile/store.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::make_profile;
using testing_support::eventually;
using vm_profile::Acceleration;
namespace fs = std::filesystem;

const platform::Hypervisor KVM{"kvm", "KVM", true, {}};
const platform::Hypervisor NO_KVM{"kvm", "KVM", false, "/dev/kvm cannot be opened by this account (Permission denied)"};
const platform::Hypervisor WHPX{"whpx", "WHPX", true, {}};

vm_profile::VmProfile small(Acceleration a, std::uint32_t ram_mb = 128) {
    vm_profile::VmProfile p;
    p.name = "m";
    p.ram_mb = ram_mb;
    p.acceleration = a;
    return p;
}

// Each choice on each kind of host, and software emulation's cache following the machine's size.
TEST(Acceleration, ArgumentForEachChoiceAndHost) {
    const struct {
        Acceleration a;
        const platform::Hypervisor* h;
        const char* arg;
    } cases[] = {
        {Acceleration::Automatic, &KVM, "kvm"},
        {Acceleration::Hardware, &KVM, "kvm"},
        {Acceleration::Software, &KVM, "tcg,tb-size=64"},
        {Acceleration::Automatic, &NO_KVM, "tcg,tb-size=64"},
        {Acceleration::Software, &NO_KVM, "tcg,tb-size=64"},
        {Acceleration::Automatic, &WHPX, "whpx"},
        {Acceleration::Hardware, &WHPX, "whpx"},
        {Acceleration::Software, &WHPX, "tcg,tb-size=64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(machines::accel_argument(small(c.a), *c.h), c.arg) << static_cast<int>(c.a) << " " << c.h->accel;
    for (auto [ram, cache] : {std::pair{64u, 64u}, {128u, 64u}, {512u, 256u}, {300u, 150u}, {16384u, 256u}})
        EXPECT_EQ(machines::translation_cache_mib(ram), cache) << ram;
    auto h = platform::host_hypervisor();
#ifdef _WIN32
    EXPECT_EQ(h.accel, "whpx");
    EXPECT_EQ(h.label, "WHPX");
#else
    EXPECT_EQ(h.accel, "kvm");
    EXPECT_EQ(h.label, "KVM");
    EXPECT_EQ(h.usable, h.why_not.empty());
    // CTest pins software emulation for the run; without the pin the host's /dev/kvm decides.
    EXPECT_FALSE(h.usable) << "VANDRY_ACCEL=tcg is set for every test";
    {
        testing_support::EnvGuard unpinned("VANDRY_ACCEL", std::nullopt);
        EXPECT_EQ(platform::host_hypervisor().usable, ::access("/dev/kvm", R_OK | W_OK) == 0);
    }
#endif
}

// "host" needs the hypervisor: the CPU list says why it lacks it, and a machine set up that way is
// refused before QEMU would refuse it; the hypervisor chosen where it cannot be used is refused too.
TEST(Acceleration, HostCpuOnlyWithTheHypervisor) {
    EXPECT_FALSE(machines::host_cpu_missing_reason(Acceleration::Automatic, KVM));
    EXPECT_FALSE(machines::host_cpu_missing_reason(Acceleration::Hardware, KVM));
    EXPECT_FALSE(machines::host_cpu_missing_reason(Acceleration::Hardware, NO_KVM)) << "refused at start instead";
    EXPECT_EQ(machines::host_cpu_missing_reason(Acceleration::Software, KVM), "this machine is set to Software emulation");
    EXPECT_EQ(machines::host_cpu_missing_reason(Acceleration::Automatic, NO_KVM),
              "this machine runs under software emulation here: /dev/kvm cannot be opened by this account (Permission "
              "denied)");
    auto p = small(Acceleration::Software);
    p.cpu_model = "host";
    EXPECT_EQ(machines::acceleration_refusal(p, KVM),
              "m cannot start: CPU model \"host\" needs KVM, and this machine is set to Software emulation; choose "
              "another CPU model");
    p.acceleration = Acceleration::Automatic;
    EXPECT_FALSE(machines::acceleration_refusal(p, KVM));
    EXPECT_TRUE(machines::acceleration_refusal(p, NO_KVM));
    p.cpu_model = "qemu64";
    EXPECT_FALSE(machines::acceleration_refusal(p, NO_KVM));
    p.acceleration = Acceleration::Hardware;
    EXPECT_EQ(machines::acceleration_refusal(p, NO_KVM),
              "m is set to use KVM, but /dev/kvm cannot be opened by this account (Permission denied): choose "
              "Automatic or Software emulation on its Hardware card");
}

TEST(GuestStop, WhatEachStoppedStateSays) {
    const std::string kvm_log =
        "qemu-system-x86_64: warning: host doesn't support requested feature: CPUID.01H:ECX.pni [bit 0]\n"
        "KVM internal error. Suberror: 1\nextra data[0]: 0x0\nemulation failure\nEAX=00000000 EBX=00000000\n"
        "ES =0000 00000000 0000ffff 00009300\nCS =f000 ffff0000 0000ffff 00009b00\nCode=ff ff <ea> 5b e0\n";
    auto g = machines::explain_guest_stop("internal-error", kvm_log, "kvm", true);
    EXPECT_EQ(g.why, "The guest stopped: KVM could not run its firmware (emulation failure)");
    EXPECT_TRUE(g.accelerator_cause);
    EXPECT_EQ(g.log_lines, (std::vector<std::string>{"KVM internal error. Suberror: 1", "emulation failure",
                                                     "EAX=00000000 EBX=00000000",
                                                     "ES =0000 00000000 0000ffff 00009300",
                                                     "CS =f000 ffff0000 0000ffff 00009b00", "Code=ff ff <ea> 5b e0"}))
        << "KVM's extra data words are left out";
    EXPECT_EQ(machines::explain_guest_stop("internal-error", kvm_log, "whpx", false).why,
              "The guest stopped: WHPX could not run its code (emulation failure)");
    EXPECT_EQ(machines::explain_guest_stop("internal-error", "", "kvm", true).why,
              "The guest stopped: KVM hit an internal error running it");
    auto tcg = machines::explain_guest_stop("internal-error", "", "tcg,tb-size=64", true);
    EXPECT_EQ(tcg.why, "The guest stopped: QEMU's software emulation hit an internal error running it");
    EXPECT_FALSE(tcg.accelerator_cause) << "software emulation is what the restart would give";
    auto panic = machines::explain_guest_stop("guest-panicked", "a\nb\nc\nd\ne\nf\ng\n", "kvm", false);
    EXPECT_EQ(panic.why, "The guest stopped: its operating system panicked");
    EXPECT_FALSE(panic.accelerator_cause);
    EXPECT_EQ(panic.log_lines, (std::vector<std::string>{"b", "c", "d", "e", "f", "g"})) << "the last lines";
    EXPECT_EQ(machines::explain_guest_stop("shutdown", "", "tcg", false).why,
              "The guest stopped: it powered off, and QEMU holds it there");
    for (auto s : {"internal-error", "guest-panicked", "shutdown"}) EXPECT_TRUE(machines::is_stopped_guest_state(s));
    for (auto s : {"running", "paused", "restore-vm", "prelaunch", ""}) EXPECT_FALSE(machines::is_stopped_guest_state(s));
}

class AccelLaunch : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    void TearDown() override {
        machines::testing::set_host_hypervisor(std::nullopt);
        tools::set_override(tools::Tool::QemuSystem, std::nullopt);
        for (auto* vm : machines::all_records()) {
            vm->child.set(std::nullopt);
            vm->tpm.set(std::nullopt);
        }
    }
    fs::path wrapper(const std::string& name, const std::string& body) {
        auto file = home.home() / name;
        testing_support::write_text(file, "#!/bin/bash\n" + body);
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
    // The running QEMU's command line (the process's own, as the system reports it).
    std::vector<std::string> argv_of(const std::string& name) {
        auto pid = machines::shared_for(name).child.lock()->value().id();
        platform::ProcessTable table;
        EXPECT_TRUE(table.refresh_one(pid));
        return table.find(pid) ? table.find(pid)->args : std::vector<std::string>{};
    }
    static std::string accel_in(const std::vector<std::string>& args) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-accel") return args[i + 1];
        return {};
    }
    testing_support::TempHome home;
};

// What the launch hands QEMU, for each choice on each kind of host: the stand-in records its
// arguments and exits, so the start fails after it; a refused choice never runs it.
TEST_F(AccelLaunch, TheChoiceReachesQemusCommandLine) {
    auto record = home.home() / "args.txt";
    tools::set_override(tools::Tool::QemuSystem, wrapper("qemu-record", "printf '%s\\n' \"$@\" > '" +
                                                                            record.string() + "'\nexit 1\n"));
    const struct {
        const platform::Hypervisor* h;
        Acceleration a;
        const char* arg;  // empty: refused
    } cases[] = {
        {&KVM, Acceleration::Automatic, "kvm"},       {&KVM, Acceleration::Hardware, "kvm"},
        {&KVM, Acceleration::Software, "tcg,tb-size=64"}, {&NO_KVM, Acceleration::Automatic, "tcg,tb-size=64"},
        {&NO_KVM, Acceleration::Hardware, ""},        {&NO_KVM, Acceleration::Software, "tcg,tb-size=64"},
        {&WHPX, Acceleration::Automatic, "whpx"},     {&WHPX, Acceleration::Hardware, "whpx"},
        {&WHPX, Acceleration::Software, "tcg,tb-size=64"},
    };
    int n = 0;
    for (const auto& c : cases) {
        machines::testing::set_host_hypervisor(*c.h);
        auto name = common::fill("choice{}", n++);
        auto p = make_profile(name, home.home() / "vms" / (name + ".qcow2"));
        p.acceleration = c.a;
        fs::remove(record);
        machines::start(p);
        auto job = finished_job(name, "Start VM", 20s);
        ASSERT_TRUE(job) << name;
        EXPECT_EQ(job->state, jobs::JobState::Failed);
        if (*c.arg == 0) {
            EXPECT_EQ(job->result, *machines::acceleration_refusal(p, *c.h));
            EXPECT_FALSE(fs::exists(record)) << "QEMU never ran";
            continue;
        }
        const auto recorded = testing_support::read_text(record);
        std::vector<std::string> args;
        for (auto line : common::split_lines(recorded)) args.emplace_back(line);
        EXPECT_EQ(accel_in(args), c.arg) << name << ": " << job->result;
    }
}

// A guest that triple-faults in its first instruction, under real TCG with QEMU told to hold a
// guest that shut down: the machine reads as a failure while QEMU runs on, offers no Shut Down, and
// ends only through Force Off, reported as forced.
TEST_F(AccelLaunch, GuestQemuStoppedReadsAsFailureUntilForcedOff) {
    auto raw = home.home() / "fault.raw";
    {
        // cli; lidt [0x7c10] (a zero-sized table); int3: no handler, no double-fault handler, reset.
        std::string sector(1 << 20, '\0');  // a disk of one sector alone is not read
        const unsigned char code[] = {0xfa, 0x0f, 0x01, 0x1e, 0x10, 0x7c, 0xcc};
        std::copy(std::begin(code), std::end(code), sector.begin());
        sector[510] = '\x55';
        sector[511] = '\xaa';
        std::ofstream(raw, std::ios::binary) << sector;
    }
    auto p = make_profile("fault", home.home() / "vms" / "fault.qcow2");
    p.acceleration = Acceleration::Software;
    auto converted = platform::run_capture(
        {.program = "/usr/bin/qemu-img", .args = {"convert", "-O", "qcow2", raw.string(), p.qcow2_path.string()}});
    ASSERT_TRUE(converted.ok() && converted->status.success());
    tools::set_override(tools::Tool::QemuSystem, wrapper("qemu-hold", "exec /usr/bin/qemu-system-x86_64 \"$@\" "
                                                                      "-action reboot=shutdown,shutdown=pause\n"));
    machines::start(p);
    auto job = finished_job("fault", "Start VM", 30s);
    ASSERT_TRUE(job);
    const std::string why = "The guest stopped: it powered off, and QEMU holds it there";
    ASSERT_TRUE(eventually([&] { return machines::current_status("fault") == machines::VmStatus::guest_stopped(why); },
                           20s))
        << machines::current_status("fault").message;
    auto& vm = machines::shared_for("fault");
    auto pid = vm.child.lock()->value().id();
    EXPECT_TRUE(machine_testing::process_alive(pid)) << "QEMU holds the stopped guest";
    EXPECT_TRUE(machines::current_status("fault").is_active());
    auto stop = vm.guest_stop.get();
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->accelerator_cause);
    std::this_thread::sleep_for(4s);  // a health check later it still reads so
    EXPECT_TRUE(machines::current_status("fault").is_guest_stopped());

    machines::stop("fault");
    ASSERT_TRUE(eventually([&] { return vm.shutdown_wait.load() == machines::ShutdownWait::Deaf; }, 10s));
    machines::force_off("fault");
    auto ended = finished_job("fault", "Shut down VM", 20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, jobs::JobState::Warned) << ended->result;
    EXPECT_EQ(ended->result.rfind("fault forced off — ", 0), 0u) << ended->result;
    EXPECT_TRUE(eventually([&] { return !machine_testing::process_alive(pid); }, 5s));
    EXPECT_FALSE(vm.guest_stop.get());
}

class HypervisorStopsFirmware : public AccelLaunch {
protected:
    void SetUp() override {
        AccelLaunch::SetUp();
        for (auto t : {tools::Tool::FirmwareCode, tools::Tool::FirmwareVars})
            if (!fs::exists(tools::path(t))) GTEST_SKIP() << "OVMF is not installed (Debian package ovmf)";
        // As a nested KVM does with OVMF: the hypervisor stops the guest in its first instructions.
        // Under software emulation the real QEMU runs the real firmware.
        auto fake = fs::path(VANDRY_SOURCE_DIR) / "tests" / "machines" / "fake_stopped_qemu.py";
        tools::set_override(tools::Tool::QemuSystem,
                            wrapper("qemu-nested", "prev=\nfor a in \"$@\"; do\n"
                                                   "  [ \"$prev\" = -accel ] && [ \"$a\" = kvm ] && exec python3 '" +
                                                       fake.string() + "' \"$@\"\n  prev=$a\ndone\n"
                                                                       "exec /usr/bin/qemu-system-x86_64 \"$@\"\n"));
        machines::testing::set_host_hypervisor(KVM);
    }
    vm_profile::VmProfile uefi(const std::string& name, Acceleration a) {
        auto p = make_profile(name, home.home() / "Vandry" / (name + ".qcow2"));
        p.ram_mb = 128;
        p.firmware = vm_profile::Firmware::Uefi;
        p.acceleration = a;
        EXPECT_TRUE(vm_profile::save(p).ok());
        return p;
    }
};

// Under Automatic the start sees the hypervisor stop the firmware, ends that QEMU and starts the
// machine once more under software emulation, and says so; the machine's choice stays Automatic.
TEST_F(HypervisorStopsFirmware, AutomaticRestartsOnceUnderSoftwareEmulation) {
    auto p = uefi("auto", Acceleration::Automatic);
    machines::start(p);
    auto job = finished_job("auto", "Start VM", 60s);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    EXPECT_EQ(job->result, "auto is running — KVM could not run its UEFI firmware (emulation failure), so it was "
                           "restarted once with software emulation");
    EXPECT_EQ(machines::current_status("auto"), machines::VmStatus::running());
    auto args = argv_of("auto");
    EXPECT_EQ(args.at(0), "/usr/bin/qemu-system-x86_64") << "the real QEMU, not the stand-in";
    EXPECT_EQ(accel_in(args), "tcg,tb-size=64");
    EXPECT_EQ(machines::shared_for("auto").accelerator.get(), "tcg,tb-size=64");
    EXPECT_EQ(vm_profile::list().at(0).acceleration, Acceleration::Automatic);
}

// A Secure Boot machine, which that KVM refuses outright, gets the same one restart.
TEST_F(HypervisorStopsFirmware, AutomaticRestartsSecureBootRefusedOutright) {
    for (auto t : {tools::Tool::SecureFirmwareCode, tools::Tool::SecureFirmwareVars})
        if (!fs::exists(tools::path(t))) GTEST_SKIP() << "OVMF is not installed (Debian package ovmf)";
    auto p = uefi("secure", Acceleration::Automatic);
    p.firmware = vm_profile::Firmware::UefiSecure;
    ASSERT_TRUE(vm_profile::save(p).ok());
    machines::start(p);
    auto job = finished_job("secure", "Start VM", 60s);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    EXPECT_EQ(job->result, "secure is running — KVM cannot give Secure Boot firmware its System Management Mode, so "
                           "it was restarted once with software emulation");
    EXPECT_EQ(accel_in(argv_of("secure")), "tcg,tb-size=64");
}

// With KVM chosen there is no second try: the start fails with why and QEMU's words, the machine
// reads as failed with its QEMU still there, and the restart the rail offers (the choice set to
// software emulation) runs it.
TEST_F(HypervisorStopsFirmware, ChosenHypervisorFailsAndRestartWithSoftwareEmulationRuns) {
    auto p = uefi("kvmonly", Acceleration::Hardware);
    machines::start(p);
    auto job = finished_job("kvmonly", "Start VM", 30s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, jobs::JobState::Failed);
    const std::string why = "The guest stopped: KVM could not run its firmware (emulation failure)";
    EXPECT_EQ(job->result, "kvmonly: " + why +
                               ". QEMU said: KVM internal error. Suberror: 1 | emulation failure | EAX=00000000 EBX=00000000 "
                               "ECX=00000000 EDX=00060fb1 | Code=ff ff ff ff <ea> 5b e0 00 f0 30 36 2f");
    EXPECT_EQ(machines::current_status("kvmonly"), machines::VmStatus::guest_stopped(why));
    auto stop = machines::shared_for("kvmonly").guest_stop.get();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->accelerator_cause);
    EXPECT_EQ(stop->log_lines.front(), "KVM internal error. Suberror: 1");
    auto stand_in = machines::shared_for("kvmonly").child.lock()->value().id();

    p.acceleration = Acceleration::Software;
    machines::restart(p);
    auto restarted = finished_job("kvmonly", "Restart VM", 60s);
    ASSERT_TRUE(restarted);
    ASSERT_EQ(restarted->state, jobs::JobState::Succeeded) << restarted->result;
    EXPECT_EQ(restarted->result, "kvmonly is running");
    EXPECT_EQ(machines::current_status("kvmonly"), machines::VmStatus::running());
    EXPECT_FALSE(machines::shared_for("kvmonly").guest_stop.get());
    EXPECT_FALSE(machine_testing::process_alive(stand_in));
    EXPECT_EQ(accel_in(argv_of("kvmonly")), "tcg,tb-size=64");
}

}  // namespace
