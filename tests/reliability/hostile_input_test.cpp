// Hostile input through the real entry points: names and paths that try to leave their folder or
// add QEMU options, checkpoint names that try to add monitor commands, and files far larger than
// any real profile or log. Each must be refused clearly or handled exactly, within bounded memory.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "machine_support.hpp"
#include "platform/files.hpp"
#include "reliability_support.hpp"
#include "tasks/runtime.hpp"
#include "support/fake_qmp.hpp"
#include "platform/socket.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "machines/checkpoints.hpp"
#include "machines/health.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machines::VmStatus;

// The most memory this process has ever held, from the kernel's own count.
std::uint64_t peak_rss_bytes() {
    // The kernel writes this line as, for example, "VmHWM:    2048 kB". Skipping the six
    // characters of the label leaves the number, stoull passes over the blanks and stops at the
    // unit, and 2048 * 1024 gives 2097152 bytes. A peak never falls, so the difference of two
    // readings is only the growth beyond the earlier peak.
    auto status = testing_support::read_text("/proc/self/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Opens a fresh monitor connection for one question. A failure comes back as an object with an
// "error" key, so the caller's comparison fails with the reason in view. The socket path is
// dereferenced unchecked, so the name must be one that has a path; the test asks only about rows
// that were not refused.
vm_qmp::Json ask(const std::string& name, const char* command) {
    auto conn = vm_qmp::QmpConn::connect(*vm_profile::qmp_socket_path(name));
    if (!conn) return {{"error", conn.error()}};
    auto reply = conn->cmd({{"execute", command}});
    return reply ? (*reply)["return"] : vm_qmp::Json{{"error", reply.error()}};
}

// In each row either the name or the disk path carries the hostile text; the other half is plain
// and differs from row to row.
struct Hostile {
    std::string name;
    std::filesystem::path disk;  // relative to the test's home
    bool refused;                // the start must refuse it before anything is written
};

TEST(HostileInput, NamesAndDiskPathsReachQemuAsExactlyOneValue) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    // In "disk-comma" a comma taken as a separator would end the file value at "v m" and turn the
    // rest into the options if=none and file=evil.qcow2. The first name would add a process option
    // in the same way.
    std::vector<Hostile> table{
        {"comma,process=evil", "vms/a.qcow2", false},
        {"two words \"quoted\" 'too'", "vms/b.qcow2", false},
        {"new\nline", "vms/c.qcow2", false},
        {"café-ünï-🚀", "vms/d.qcow2", false},
        {"../escape", "vms/e.qcow2", true},
        {"a/b", "vms/f.qcow2", true},
        {"..", "vms/g.qcow2", true},
        {"disk-comma", "v m,s/d,if=none,file=evil.qcow2", false},
        {"disk-quotes", "vms/q\"uo'te.qcow2", false},
        {"disk-newline", "vms/new\nline.qcow2", false},
        {"disk-unicode", "vms/ünï-é.qcow2", false},
        {"disk-dotdot", "vms/sub/../dotdot.qcow2", false},
    };
    // The kernel resolves vms/sub/../dotdot.qcow2 only while vms/sub exists, so the folder is made
    // first.
    std::filesystem::create_directories(home.home() / "vms" / "sub");
    // Declared after the home, so it is destroyed before it: the QEMUs are gone before their
    // folder is. The names are filled in before the first start, so a failed ASSERT leaves no
    // machine behind either.
    reliability::ForgetMachines forget;
    for (auto& h : table) forget.names.push_back(h.name);
    for (auto& h : table) {
        // The "disk-" rows have ordinary names. The other names must be turned down for new
        // machines, though some must still start when a profile already holds them: "new\nline" is
        // not valid here, yet its row expects a running machine.
        if (h.name.rfind("disk-", 0) != 0) {
            EXPECT_FALSE(vm_profile::is_valid_name(h.name)) << h.name << " is offered for a new machine";
        }
        auto p = machine_testing::make_profile(h.name, home.home() / h.disk);
        machines::start(p);
    }
    // The starts were all issued in the loop above; only here is each one waited for, up to 30
    // seconds.
    for (auto& h : table) {
        auto job = finished_job(h.name, "Start VM", 30s);
        ASSERT_TRUE(job) << h.name;
        if (h.refused) {
            // rfind with position 0 tests for a prefix, so the message may go on after the part
            // checked here.
            EXPECT_EQ(job->result.rfind(common::fill("the machine name \"{}\" contains a path separator", h.name), 0), 0u)
                << job->result;
            continue;
        }
        ASSERT_EQ(job->result, h.name + " is running");
        // QEMU itself says what it took each value to be.
        EXPECT_EQ(ask(h.name, "query-name")["name"], h.name);
        auto block = ask(h.name, "query-block");
        // A failed question yields an object, not an array, so this stops the test before block[0]
        // is read.
        ASSERT_TRUE(block.is_array() && !block.empty()) << block.dump();
        EXPECT_EQ(block[0]["inserted"]["file"], (home.home() / h.disk).string());
        EXPECT_EQ(machine_testing::qemus_running(home.home() / h.disk).size(), 1u) << h.name;
    }
    // Nothing landed beside the runtime folder: every file of every machine is inside it.
    for (auto& e : std::filesystem::recursive_directory_iterator(home.runtime_dir()))
        if (!e.is_directory()) {
            // The parent folder itself is compared, so a file in a subfolder, as a name like "a/b"
            // could make, fails too.
            EXPECT_EQ(e.path().parent_path(), vm_profile::qmp_runtime_dir()) << e.path();
        }
}

TEST(HostileInput, CheckpointNamesOutsideTheRuleNeverReachQemuOrTheDiskTool) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    testing_support::FakeQmp qmp;
    auto record = home.home() / "qemu-img-calls";
    testing_support::EnvGuard rec("FAKE_RECORD", record.string());
    // The helper takes the place of qemu-img. The test reads the existence of the FAKE_RECORD file
    // as the sign that it was run.
    tools::set_override(tools::Tool::QemuImg, testing_support::helper_program());
    vm_profile::VmProfile live, stopped;
    live.name = "live";
    stopped.name = "cold";
    live.qcow2_path = stopped.qcow2_path = home.home() / "d.qcow2";
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    // The link puts the fake monitor where the socket of "live" is looked for. Together with the
    // running status, that gives a checkpoint call on "live" a monitor to reach, while "cold" has
    // none.
    std::filesystem::create_symlink(qmp.socket(), *vm_profile::qmp_socket_path("live"));
    machines::set_status(machines::shared_for("live"), VmStatus::running());

    const std::string create_refusal = "Snapshot name may only contain letters, numbers, '-', '_' or '.'";
    const std::string other_refusal = "Refusing to act on a snapshot whose name contains unexpected characters";
    // The 61 letters are one more than the longest accepted name, the 60 checked at the end.
    // "\xC3" is the first byte of a two-byte UTF-8 character without its second.
    std::vector<std::string> names{";", "a;quit", "two words", "a\nb", std::string(61, 'a'), "", "a™", "\xC3", "a,b", "a/b"};
    for (const auto& bad : names) {
        for (auto* p : {&live, &stopped}) {
            // block_on carries each call to its end, so nothing is still on its way when the
            // connections are counted below.
            auto made = tasks::block_on(machines::snapshot_create(*p, bad));
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error(), create_refusal) << bad;
            auto back = tasks::block_on(machines::snapshot_revert(*p, {bad, "-", 1}));
            EXPECT_EQ(back.ok() ? "" : back.error(), other_refusal) << bad;
            auto gone = tasks::block_on(machines::snapshot_delete(*p, bad));
            EXPECT_EQ(gone.ok() ? "" : gone.error(), other_refusal) << bad;
        }
    }
    EXPECT_EQ(qmp.connections(), 0u) << "a refused name reached the monitor";
    EXPECT_FALSE(std::filesystem::exists(record)) << "a refused name reached the disk tool";
    EXPECT_TRUE(machines::is_valid_checkpoint_name(std::string(60, 'a')));
    // Unlike the environment guard, the override is not tied to an object's lifetime, so it is
    // cleared by hand.
    tools::set_override(tools::Tool::QemuImg, std::nullopt);
}

TEST(HostileInput, HugeProfilesAreReadOrSkippedWithinBoundedMemory) {
    testing_support::TempHome home;
    vm_profile::VmProfile big;
    big.name = "big";
    big.qcow2_path = "/vm/big.qcow2";
    big.notes.assign(10 * 1024 * 1024, 'n');
    ASSERT_TRUE(vm_profile::save(big).ok());
    vm_profile::VmProfile ports = big;
    ports.name = "ports";
    ports.notes.clear();
    // The ports run from 20000 to 29999, which fits in 16 bits.
    for (int i = 0; i < 10000; ++i) ports.extra_tcp_hostfwds.push_back(static_cast<std::uint16_t>(20000 + i));
    ASSERT_TRUE(vm_profile::save(ports).ok());
    auto dir = vm_profile::vm_dir() / "profiles";
    // Ten megabytes of nesting, and ten megabytes of an endless string.
    testing_support::write_text(dir / "deep.json", std::string(10 * 1024 * 1024, '['));
    testing_support::write_text(dir / "endless.json", "{\"name\": \"" + std::string(10 * 1024 * 1024, 'x'));

    // Read after the inputs are built, so the test's own ten-megabyte strings already count in the
    // peak and the growth comes from list().
    auto before = peak_rss_bytes();
    auto all = vm_profile::list();
    auto grew = peak_rss_bytes() - before;
    std::printf("listing four 10 MB-class profile files raised the peak by %llu MiB\n",
                static_cast<unsigned long long>(grew >> 20));
    // Four files are in the folder and two come back: the broken ones are skipped without spoiling
    // the rest.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], big);
    EXPECT_EQ(all[1], ports);
    if (testing_support::memory_budget_applies()) {
        EXPECT_LT(grew, 200u << 20);
    }
}

TEST(HostileInput, TenThousandForwardsAreRefusedClearly) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    auto p = machine_testing::make_profile("forwards", home.home() / "f.qcow2");
    // Ports free on this host now: one that another program holds would be refused first, and rightly.
    for (int port = 20000; port <= 65535 && p.extra_tcp_hostfwds.size() < 10000; ++port)
        if (port != p.spice_port && port != p.ssh_host_port &&
            platform::ip_port_free(platform::IpProtocol::Tcp, false, static_cast<std::uint16_t>(port)))
            p.extra_tcp_hostfwds.push_back(static_cast<std::uint16_t>(port));
    ASSERT_EQ(p.extra_tcp_hostfwds.size(), 10000u);
    machines::start(p);
    auto job = finished_job("forwards", "Start VM", 30s);
    ASSERT_TRUE(job);
    // Error 7 is E2BIG, the kernel's answer to an exec with too large an argument list, so no QEMU
    // ever ran.
    EXPECT_EQ(job->result, "could not start qemu-system-x86_64: Argument list too long (os error 7)");
    EXPECT_EQ(machines::current_status("forwards"), VmStatus::failed(job->result));
    EXPECT_TRUE(machine_testing::qemus_running(p.qcow2_path).empty());
}

TEST(HostileInput, HundredMegabyteStderrLogIsExplainedWithinOneCopy) {
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    std::filesystem::create_directories(vm_profile::qmp_runtime_dir());
    auto log = vm_profile::qemu_stderr_log_path("noisy");
    const std::size_t SIZE = 100u << 20;
    {
        std::ofstream out(log, std::ios::binary);
        std::string line = "qemu-system-x86_64: warning: a line QEMU printed again and again, padded out   \n";
        std::string cause = "x\n";  // short causes: the worst case for anything that keeps one copy per line
        // Counts bytes, not lines, and overshoots 100 MiB by less than one pair of lines. The
        // three lines that the message must quote come after it.
        for (std::size_t written = 0; written < SIZE;) {
            out << line << cause;
            written += line.size() + cause.size();
        }
        out << "first of the last\nsecond of the last\nthird of the last\n";
    }
    auto before = peak_rss_bytes();
    auto text = machines::tail_qemu_stderr("noisy");
    ASSERT_TRUE(text);
    auto message = machines::explain_qemu_exit(*text, machines::QemuExit::Exited, 1);
    auto grew = peak_rss_bytes() - before;
    std::printf("explaining a %zu MiB log raised the peak by %llu MiB\n", text->size() >> 20,
                static_cast<unsigned long long>(grew >> 20));
    EXPECT_EQ(message, "QEMU exited with code 1. QEMU said: first of the last | second of the last | third of the last");
    // Reading grows its buffer by doubling, so one copy peaks a little above the size; two would be twice it.
    if (testing_support::memory_budget_applies()) {
        // For a log of 100 MiB the limit is 150 MiB: one copy with some slack passes, two copies
        // at 200 MiB do not.
        EXPECT_LT(grew, text->size() + text->size() / 2) << "the log was held more than once";
    }
    // Frees this copy before the watcher reads the same log again.
    text.reset();

    // The watcher explains it too, and goes on watching the others meanwhile.
    reliability::ForgetMachines forget{{"noisy", "quiet"}};
    platform::Command cmd;
    cmd.program = testing_support::helper_program();
    cmd.env_set = {{"FAKE_EXIT", "1"}};
    for (auto n : {"noisy", "quiet"}) {
        auto child = platform::spawn(cmd);
        ASSERT_TRUE(child.ok());
        // The child and the running status are in place before the watcher is spawned, so it finds
        // a running machine whose process exits with code 1. Only "noisy" has a log.
        machines::shared_for(n).child.set(std::move(*child));
        machines::set_status(machines::shared_for(n), VmStatus::running());
        tasks::spawn(machines::watch_health(n));
    }
    auto failed = [](const char* n) { return machines::current_status(n).kind == VmStatus::Kind::Failed; };
    // The watcher wakes every 3 s; reading 100 MiB takes seconds more under ThreadSanitizer.
    ASSERT_TRUE(testing_support::eventually([&] { return failed("noisy") && failed("quiet"); }, 30s));
    EXPECT_EQ(machines::current_status("noisy").message, message);
    EXPECT_EQ(machines::current_status("quiet").message, "QEMU exited with code 1. Nothing on QEMU's stderr.");
}

}  // namespace
