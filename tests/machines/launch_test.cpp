// Starting machines on real QEMU: the command line QEMU really runs with, the monitor, the log and
// the password file, failures before and after the password exists, and left-over QEMUs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/text.hpp"

#include "machine_support.hpp"
#include "common/text.hpp"
#include "platform/accel.hpp"
#include "platform/paths.hpp"
#include "platform/socket.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "support/real_qemu.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"
#include "machines/health.hpp"
#include "machines/launch.hpp"
#include "machines/power.hpp"
#include "machines/qemu_args.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace {

using namespace std::chrono_literals;
using machine_testing::finished_job;
using machine_testing::make_profile;
using testing_support::eventually;
using Kind = machines::VmStatus::Kind;

using machine_testing::is_status;

// The entry itself is read, not what a link points to, so a symlink put in place of the file shows
// up here. The mask also keeps the set-id and sticky bits, so an equality check fails on an extra
// bit of those kinds as well as on group or other access.
std::filesystem::perms mode_of(const std::filesystem::path& p) {
    return std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::mask;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own home. The machine
// records are reached through the registry instead and are not part of the fixture, which is why
// TearDown has to empty their child slots itself.
class Launch : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    // Machines outlive whoever started them; the ones this test started end with it.
    void TearDown() override {
        for (auto* vm : machines::all_records()) vm->child.set(std::nullopt);
    }
    // As a member, the home exists before SetUp runs and is destroyed after TearDown, so the
    // children are let go while their disks, sockets and logs still have a folder.
    testing_support::TempHome home;
};

// The disk path holds ",format=raw": QEMU only runs, and only opens it as qcow2, when the comma
// reached it doubled.
TEST_F(Launch, StartRunsExactlyTheBuiltCommandLine) {
    auto p = make_profile("exact", home.home() / "vms" / "exact,format=raw.qcow2");
    machines::start(p);
    // start hands the work to a job and returns, so by now the machine may still be starting or
    // may already be up; both are accepted, and the firm check follows once the job has finished.
    EXPECT_TRUE(is_status("exact", Kind::Starting) || is_status("exact", Kind::Running));
    auto job = finished_job("exact", "Start VM", 30s);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    EXPECT_EQ(job->result, "exact is running");
    EXPECT_TRUE(is_status("exact", Kind::Running));

    auto& vm = machines::shared_for("exact");
    // value() throws when there is no child, so this relies on the assertion above that the start
    // succeeded.
    auto pid = vm.child.lock()->value().id();
    auto socket = *vm_profile::qmp_socket_path("exact");
    auto secret = machines::spice_secret_path("exact");
    platform::ProcessTable table;
    ASSERT_TRUE(table.refresh_one(pid));
    // The first argument is the program path, followed by what qemu_args builds from the same
    // profile, accelerator and two paths. Comparing whole vectors catches a changed order or an
    // extra argument as well as a missing one.
    std::vector<std::string> expected = {"/usr/bin/qemu-system-x86_64"};
    auto built = machines::qemu_args(p, "tcg", {secret, socket});  // VANDRY_ACCEL=tcg, set by CTest
    expected.insert(expected.end(), built.begin(), built.end());
    EXPECT_EQ(table.find(pid)->args, expected);
    // The first argument is just a string chosen by the caller, so the binary that really runs is
    // compared separately.
    EXPECT_EQ(table.find(pid)->exe, tools::fixed_path(tools::Tool::QemuSystem));

    // The password is only in the private file and in memory.
    auto ticket = vm.spice_ticket.get();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->size(), 24u);
    // Arguments of a running process can be read from the process list, so the password must not
    // be part of one, not even inside a longer option.
    for (const auto& a : table.find(pid)->args) EXPECT_EQ(a.find(*ticket), std::string::npos) << a;
    // The file goes about 10 s after it is written, so its presence, mode and content have to be
    // checked before the slower waits below.
    ASSERT_TRUE(std::filesystem::exists(secret));
    EXPECT_EQ(mode_of(secret), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(testing_support::read_text(secret), *ticket);
    EXPECT_EQ(mode_of(vm_profile::qmp_runtime_dir()), std::filesystem::perms::owner_all);

    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, 10s));
    EXPECT_EQ(tasks::block_on(vm_qmp::query_status(socket)).value(), "running");
    EXPECT_TRUE(std::filesystem::exists(vm_profile::qemu_stderr_log_path("exact")));
    // QEMU's own error output is kept on disk longer than the password file, so the password must
    // not end up there either.
    auto log = testing_support::read_text(vm_profile::qemu_stderr_log_path("exact"));
    EXPECT_EQ(log.find(*ticket), std::string::npos);

    // The 12 s limit leaves about two seconds of slack over the file's 10 s life.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(secret); }, 12s));
    // Nothing in this test writes guest_status; it is filled in the background, so it is waited
    // for rather than read once.
    EXPECT_TRUE(eventually([&] { return vm.guest_status.get() == std::optional<std::string>("running"); }, 8s));
}

// Killed from outside: the health watcher notices within one check and explains the exit.
TEST_F(Launch, QemuKilledFromOutsideFailsWithTheExplanation) {
    auto p = make_profile("victim", home.home() / "vms" / "victim.qcow2");
    machines::start(p);
    auto job = finished_job("victim", "Start VM", 30s);
    ASSERT_TRUE(job && job->state == jobs::JobState::Succeeded) << (job ? job->result : "no job");
    auto& vm = machines::shared_for("victim");
    auto pid = vm.child.lock()->value().id();
    // Let the watcher start its rounds, then pull the plug.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(platform::kill_process(pid));
    // The clock starts once the kill call has returned, so the time measured is the wait for the
    // status to change.
    auto killed_at = std::chrono::steady_clock::now();
    // The wait allows 5 s while the bound below is 4 s: a detection after 4.5 s still gets past
    // this line and then fails with the measured time instead of a bare timeout.
    ASSERT_TRUE(eventually([&] { return is_status("victim", Kind::Failed); }, 5s));
    auto took = std::chrono::steady_clock::now() - killed_at;
    EXPECT_LT(took, 4s);
    auto log = testing_support::read_text(vm_profile::qemu_stderr_log_path("victim"));
    auto message = machines::current_status("victim").message;
    // A process ended by a signal is reported as the negated signal number, so SIGKILL, signal 9,
    // gives -9.
    EXPECT_EQ(message, machines::explain_qemu_exit(log, machines::QemuExit::Exited, -9));
    // The check above compares the status with the explaining function's own output, so it would
    // pass whatever that function said. This one pins the actual opening words; rfind with
    // position 0 is a starts-with test.
    EXPECT_EQ(message.rfind("QEMU exited with code -9. ", 0), 0u) << message;
    EXPECT_FALSE(vm.started_at.get());
    EXPECT_TRUE(machine_testing::image_is_clean(p.qcow2_path));
}

// QEMU that dies at once fails the start with why, and the machine is never shown running: here a
// disk another process holds locked. (A port another program holds is refused before QEMU is
// started, PortHeldElsewhereRefusesNamingItsUser; QEMU's own words for a port taken in between are
// read by the exit explanation's table.)
TEST_F(Launch, QemuExitingAtOnceFailsTheStartWithTheCause) {
    auto locked_disk = home.home() / "vms" / "held.qcow2";
    auto holder_profile = make_profile("holder", locked_disk);  // creates the disk
    platform::Command holder;
    holder.program = "/usr/bin/qemu-io";
    // The image is opened for writing and the sleep command counts in milliseconds, so the lock is
    // held for 60 s, longer than the 30 s allowed for the start below.
    holder.args = {"-f", "qcow2", "-c", "sleep 60000", locked_disk.string()};
    // The holder would otherwise sleep on past the test; it ends when its handle goes out of
    // scope, including when an assertion returns early.
    holder.kill_on_drop = true;
    auto holding = platform::spawn(holder);
    ASSERT_TRUE(holding.ok()) << holding.error();
    struct Case {
        std::string name;
        std::function<void(vm_profile::VmProfile&)> change;
        std::string cause;
    };
    const Case cases[] = {
        {"diskheld", [&](auto& p) { p.qcow2_path = locked_disk; }, "Failed to get \"write\" lock"},
    };
    // qemu-io takes the lock a moment after it starts.
    std::this_thread::sleep_for(500ms);
    for (const auto& c : cases) {
        auto p = make_profile(c.name, home.home() / "vms" / (c.name + ".qcow2"));
        // The profile is first made with a disk of its own and then pointed at the locked one, so
        // the lock is what it shares with the holder.
        c.change(p);
        bool seen_running = false;
        machines::start(p);
        std::optional<jobs::Job> job;
        // finished_job is asked with no waiting time, so the loop keeps coming back and samples
        // the status between asks. seen_running stays true once set, so a Running seen in an early
        // round still counts at the end.
        ASSERT_TRUE(eventually(
            [&] {
                seen_running = seen_running || is_status(c.name, Kind::Running);
                job = finished_job(c.name, "Start VM", 0s);
                return job.has_value();
            },
            30s))
            << c.name;
        EXPECT_EQ(job->state, jobs::JobState::Failed) << c.name << ": " << job->result;
        EXPECT_EQ(job->result.rfind("QEMU exited with code 1. QEMU said: ", 0), 0u) << job->result;
        EXPECT_NE(job->result.find(c.cause), std::string::npos) << job->result;
        // The job and the machine's status must carry the same text, since a user may look at
        // either.
        EXPECT_EQ(machines::current_status(c.name), machines::VmStatus::failed(job->result));
        EXPECT_FALSE(seen_running) << c.name;
    }
}

// How QEMU ended decides the status: the guest powering itself off is a normal stop with a note,
// a signal from outside a failure that names it.
TEST_F(Launch, TheStatusAfterQemuEndsSaysHowItEnded) {
    auto serial = home.home() / "serial.log";
    auto guest = machine_testing::acpi_guest_profile("selfoff", home.home(), serial);
    if (!guest) GTEST_SKIP() << "no ACPI test guest; tests/machines/make_acpi_guest.sh builds it";
    auto p = *guest;
    machines::start(p);
    auto job = finished_job("selfoff", "Start VM", 30s);
    // The override is dropped before the assertion, because a failed assertion leaves the test at
    // once and would carry it into later tests. It also has to be gone before the second machine
    // starts below.
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    ASSERT_TRUE(job && job->state == jobs::JobState::Succeeded) << (job ? job->result : "no job");
    // A power button press is answered by the guest's own code, so it must not be sent before the
    // guest reports on its serial port that it is up.
    ASSERT_TRUE(eventually([&] { return testing_support::read_text(serial).find("ready") != std::string::npos; }, 35s));
    // The power button pressed from outside the program: the guest powers itself off.
    ASSERT_TRUE(tasks::block_on(vm_qmp::system_powerdown(*vm_profile::qmp_socket_path("selfoff"))).ok());
    // Waiting for the status merely to leave Running, then comparing it exactly, makes a wrong
    // final status show up as a readable mismatch.
    ASSERT_TRUE(eventually([&] { return !is_status("selfoff", Kind::Running); }, 10s));
    EXPECT_EQ(machines::current_status("selfoff"), machines::VmStatus::stopped(machines::GUEST_POWERED_OFF));

    auto q = make_profile("termed", home.home() / "vms" / "termed.qcow2");
    machines::start(q);
    job = finished_job("termed", "Start VM", 30s);
    ASSERT_TRUE(job && job->state == jobs::JobState::Succeeded) << (job ? job->result : "no job");
    auto pid = machines::shared_for("termed").child.lock()->value().id();
    ASSERT_TRUE(platform::ask_process_to_end(pid));
    ASSERT_TRUE(eventually([&] { return is_status("termed", Kind::Failed); }, 10s));
    auto message = machines::current_status("termed").message;
    // The sender's pid differs from run to run, so the comparison stops just before it.
    EXPECT_EQ(message.rfind("QEMU was stopped from outside by signal 15 from pid ", 0), 0u) << message;
}

// Each case must end as a failed job whose text is also the machine's status. The refusals come
// from different checks, such as the disk, the name, the numbers and the tool lookup, yet take the
// same route to the user.
TEST_F(Launch, FailuresBeforeQemuStartsAreReportedByJobAndStatus) {
    auto disk = home.home() / "vms" / "f.qcow2";
    auto base = make_profile("f", disk);
    auto qemu_missing = home.home() / "no-qemu";
    struct Case {
        std::string name;
        std::function<void(vm_profile::VmProfile&)> change;
        std::string message;
    };
    // The "zero" case breaks two settings at once and expects both in one message, joined by a
    // semicolon, so checking may not stop at the first problem. The "gl" case holds on a host
    // where 3D acceleration counts as unusable.
    const Case cases[] = {
        {"nodisk", [&](auto& p) { p.qcow2_path = home.home() / "missing.qcow2"; },
         "disk image not found at " + (home.home() / "missing.qcow2").string()},
        {"gl", [](auto& p) { p.gpu_accel = true; },
         "3D acceleration is on for this VM, but it is not usable on this host — see the Startup section. Turn it off "
         "to start this VM."},
        {"../up", [](auto&) {}, *machines::unsafe_name_reason("../up")},
        {"zero", [](auto& p) { p.ram_mb = 0; p.cpus = 0; },
         "zero cannot start: \"ram_mb\" is 0: a guest needs memory, and QEMU would quietly give it its own default "
         "instead; \"cpus\" is 0: a guest needs a processor, and QEMU would quietly give it its own default instead."},
        {"fwd0", [](auto& p) { p.extra_tcp_hostfwds = {0}; },
         "fwd0 cannot start: \"extra_tcp_hostfwds\" holds port 0, which cannot be forwarded."},
    };
    for (const auto& c : cases) {
        auto p = base;
        // The name is set before the change runs, and base is copied afresh, so one case's
        // settings do not leak into the next.
        p.name = c.name;
        c.change(p);
        machines::start(p);
        auto job = finished_job(c.name, "Start VM", 30s);
        ASSERT_TRUE(job) << c.name;
        EXPECT_EQ(job->state, jobs::JobState::Failed) << c.name;
        EXPECT_EQ(job->result, c.message);
        EXPECT_EQ(machines::current_status(c.name), machines::VmStatus::failed(c.message));
    }
    // Nothing was placed outside the runtime folder, and the missing disk touched no folder.
    EXPECT_FALSE(std::filesystem::exists(vm_profile::qmp_runtime_dir().parent_path() / "up.qmp"));
    // The cases other than "nodisk" keep this disk, so a QEMU started in spite of a refusal would
    // be found here.
    EXPECT_TRUE(machine_testing::qemus_running(disk).empty());

    // The override names a path where nothing exists, so the start has to fail while looking for
    // the tool; compare the test further down, where the file exists but cannot be run.
    tools::set_override(tools::Tool::QemuSystem, qemu_missing);
    auto p = base;
    p.name = "noqemu";
    machines::start(p);
    auto job = finished_job("noqemu", "Start VM", 10s);
    // Cleared before the assertion, so an early return does not leave the missing path set for
    // later tests.
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->result, "qemu-system-x86_64 not found at " + qemu_missing.string());
}

// A port another program holds refuses the start, naming the port, what it is for and who holds
// it: this test process by its program name, another machine by its name.
TEST_F(Launch, PortHeldElsewhereRefusesNamingItsUser) {
    // One port is held over TCP and the other over UDP, so each protocol's check is exercised on
    // its own. The holders live until the end of the test.
    auto tcp_port = testing_support::free_port(), udp_port = testing_support::free_port();
    auto tcp = testing_support::listen_on_loopback(tcp_port);
    auto udp = testing_support::hold_udp_port(udp_port);
    ASSERT_TRUE(tcp && udp);
    const auto me = common::fill("{} (process {})", platform::self_exe_path()->filename().string(), ::getpid());
    auto base = make_profile("ports", home.home() / "vms" / "ports.qcow2");
    struct Case {
        std::function<void(vm_profile::VmProfile&)> change;
        std::string message;
    };
    // The order matters: names are given out as ports-a, then ports-b, and the expected texts
    // spell those names out.
    const Case cases[] = {
        {[&](auto& p) { p.spice_port = tcp_port; },
         common::fill("Port {} (SPICE console) is in use by {}; ports-a cannot start while it is", tcp_port, me)},
        {[&](auto& p) { p.extra_udp_hostfwds = {udp_port}; },
         common::fill("Port {} (UDP forward) is in use by {}; ports-b cannot start while it is", udp_port, me)},
    };
    char which = 'a';
    for (const auto& c : cases) {
        auto p = base;
        p.name = std::string("ports-") + which++;
        c.change(p);
        machines::start(p);
        auto job = finished_job(p.name, "Start VM", 30s);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->result, c.message);
        EXPECT_EQ(machines::current_status(p.name), machines::VmStatus::failed(c.message));
    }

    auto owner = make_profile("owner", home.home() / "vms" / "owner.qcow2");
    machines::start(owner);
    auto started = finished_job("owner", "Start VM", 30s);
    ASSERT_TRUE(started && started->state == jobs::JobState::Succeeded) << (started ? started->result : "no job");
    // The port has to be really taken by the owner's QEMU first; if it were still free, ports-c
    // would have nothing to collide with.
    ASSERT_TRUE(eventually([&] { return !platform::ip_port_free(platform::IpProtocol::Tcp, true, owner.spice_port); },
                           10s));
    auto p = base;
    p.name = "ports-c";
    // One machine's SPICE port is reused as another's SSH forward, which shows that a clash is
    // found across different uses. Both are TCP.
    p.ssh_host_port = owner.spice_port;
    machines::start(p);
    auto job = finished_job(p.name, "Start VM", 30s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->result.rfind(common::fill("Port {} (SSH forward) is in use by the machine owner", owner.spice_port), 0),
              0u)
        << job->result;
    // The owner runs on a disk of its own, so it is not counted here and the list must be empty.
    EXPECT_TRUE(machine_testing::qemus_running(p.qcow2_path).empty());
}

TEST_F(Launch, UnprotectedMonitorFolderRefusesToStart) {
    auto base = make_profile("lock", home.home() / "vms" / "lock.qcow2");
    // Two ways for the lock-down to fail: the tool could not run at all, or it ran and refused.
    // Entry i here belongs to entry i of the expected messages.
    const platform::LockDown faults[] = {{platform::LockDown::Kind::CouldNotRun, "no such tool"},
                                         {platform::LockDown::Kind::Refused, "still open to others"}};
    const std::string dir = vm_profile::qmp_runtime_dir().string();
    const std::string expected[] = {
        "could not run icacls on QMP directory: no such tool",
        "could not lock down QMP socket directory " + dir +
            " -- refusing to start QEMU with an unprotected monitor socket. icacls said: still open to others"};
    for (int i = 0; i < 2; ++i) {
        platform::testing::set_lock_down_fault(faults[i]);
        auto p = base;
        p.name = "lock" + std::to_string(i);
        // spawn_qemu is called directly, without a job, so the error is read from its result
        // instead of from a job or a status.
        auto child = tasks::block_on(machines::spawn_qemu(p));
        // The fault is cleared before the assertions, so an early return cannot make later tests
        // fail to lock down their folders.
        platform::testing::set_lock_down_fault(std::nullopt);
        ASSERT_FALSE(child.ok());
        EXPECT_EQ(child.error(), expected[i]);
        // A folder that cannot be protected must stop the launch with no password file left behind
        // and, as checked next, no QEMU running.
        EXPECT_FALSE(std::filesystem::exists(machines::spice_secret_path(p.name)));
        EXPECT_TRUE(machine_testing::qemus_running(p.qcow2_path).empty());
    }
}

TEST_F(Launch, SecretFileThatCannotBeLockedDownIsRemoved) {
    auto file = home.runtime_dir() / "secret.txt";
    const platform::LockDown faults[] = {{platform::LockDown::Kind::CouldNotRun, "gone"},
                                         {platform::LockDown::Kind::Refused, "open to others"}};
    const std::string expected[] = {
        "could not run icacls on SPICE secret file: gone",
        "could not lock down SPICE secret file " + file.string() +
            " -- refusing to start QEMU with an unprotected ticket file. icacls said: open to others"};
    for (int i = 0; i < 2; ++i) {
        platform::testing::set_lock_down_fault(faults[i]);
        auto written = machines::write_spice_secret(file, "ABCDEFGHIJKLMNOPQRSTUVWX");
        platform::testing::set_lock_down_fault(std::nullopt);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), expected[i]);
        // The error text ends up in front of users, so it must not quote the password. Searching
        // for its first eight characters also catches a shortened form.
        EXPECT_EQ(written.error().find("ABCDEFGH"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // With the fault gone the same path must work, which shows that the failed attempts left
    // nothing in the way; the file then has to be readable and writable by its owner alone.
    EXPECT_TRUE(machines::write_spice_secret(file, "ABCDEFGHIJKLMNOPQRSTUVWX").ok());
    EXPECT_EQ(mode_of(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// QEMU cannot be started after the password file was written: the file still goes after 10 s.
TEST_F(Launch, SecretFileGoesEvenWhenQemuCannotStart) {
    auto p = make_profile("noexec", home.home() / "vms" / "noexec.qcow2");
    auto not_a_program = home.home() / "qemu-system-x86_64";
    // The file exists, so the tool lookup passes and the failure comes later, when the system is
    // asked to run it. By then the password file has been written.
    testing_support::write_text(not_a_program, "not a program\n");
    tools::set_override(tools::Tool::QemuSystem, not_a_program);
    auto child = tasks::block_on(machines::spawn_qemu(p));
    tools::set_override(tools::Tool::QemuSystem, std::nullopt);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().rfind("could not start qemu-system-x86_64: ", 0), 0u) << child.error();
    auto secret = machines::spice_secret_path("noexec");
    // The file is still there right after the failure, so its removal comes from the timer and not
    // from the error path.
    EXPECT_TRUE(std::filesystem::exists(secret));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(secret); }, 12s));
}

TEST_F(Launch, StartTwiceSubmitsOneJob) {
    auto p = make_profile("twice", home.home() / "vms" / "twice.qcow2");
    machines::start(p);
    // The second call may find the first job still under way or already finished; in both cases it
    // must not add another.
    machines::start(p);
    ASSERT_TRUE(finished_job("twice", "Start VM", 30s));
    int count = 0;
    // The comparison adds 1 or 0 per job. Filtering by target keeps jobs for other machines out of
    // the count.
    for (auto& j : jobs::snapshot()) count += j.target == "twice";
    EXPECT_EQ(count, 1);
}

// A QEMU left on the machine's disk is cleared away; QEMUs on disks whose paths merely contain
// this one's are left running.
TEST_F(Launch, LeftOverOnSameDiskIsKilledOthersLeftAlone) {
    auto p = make_profile("web", home.home() / "vms" / "web.qcow2");
    // This path begins with the machine's whole disk path, so a prefix or substring match on
    // command lines would wrongly hit its QEMU.
    auto older = p.qcow2_path.string() + ".old";
    testing_support::TempDir elsewhere;
    // This path ends with the whole disk path: a disk at /tmp/a/vms/web.qcow2 gives a copy at
    // <elsewhere>/tmp/a/vms/web.qcow2. relative_path drops the leading slash; joining an absolute
    // path would replace the left side and give the original disk again.
    auto nested = elsewhere.path() / p.qcow2_path.relative_path();
    for (auto& d : {std::filesystem::path(older), nested}) {
        std::filesystem::create_directories(d.parent_path());
        testing_support::make_qcow2(d);
    }
    // The three QEMUs are started by hand, outside the registry, so the launch has to find the
    // left-over by its disk and not by a record of its own.
    auto leftover = machine_testing::start_hand_qemu(p.qcow2_path);
    auto old_one = machine_testing::start_hand_qemu(older);
    auto nested_one = machine_testing::start_hand_qemu(nested);

    machines::start(p);
    auto job = finished_job("web", "Start VM", 30s);
    ASSERT_TRUE(job);
    // QEMU refuses an image another QEMU still holds, so success shows the launch waited for it.
    ASSERT_EQ(job->state, jobs::JobState::Succeeded) << job->result;
    // try_wait does not block: an empty optional inside the result means the process still runs,
    // and a filled one carries its exit. Code -9 shows that the left-over was killed rather than
    // asked to quit.
    auto status = leftover.try_wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->code, -9);
    EXPECT_FALSE(old_one.try_wait()->has_value());
    EXPECT_FALSE(nested_one.try_wait()->has_value());
    // Exactly one QEMU may be on the disk afterwards, and it must be the one whose handle the
    // registry holds.
    auto now_running = machine_testing::qemus_running(p.qcow2_path);
    ASSERT_EQ(now_running.size(), 1u);
    EXPECT_EQ(now_running[0], machines::shared_for("web").child.lock()->value().id());
    // The process list is checked as well as the handles, so the two bystanders are seen still
    // running on their own disks, with the same pids as before.
    EXPECT_EQ(machine_testing::qemus_running(older), std::vector<platform::Pid>{old_one.id()});
    EXPECT_EQ(machine_testing::qemus_running(nested), std::vector<platform::Pid>{nested_one.id()});
}

}  // namespace
