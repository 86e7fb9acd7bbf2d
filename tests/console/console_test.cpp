// Opening consoles against a real QEMU with SPICE and the real remote-viewer, and the ways an
// open can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/text.hpp"
#include "console_fixture.hpp"
#include "platform/secure_files.hpp"
#include "tasks/runtime.hpp"
#include "support/real_qemu.hpp"
#include "tools/tools.hpp"
#include "machines/console.hpp"
#include "machines/ticket.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace console_test {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_text;
using testing_support::RealQemu;
using testing_support::RealQemuOptions;
using ::testing::Contains;
using ::testing::Not;

// Ends where QMP's own words begin. DiagnosisTest also compares against this text to decide
// whether to match a prefix or the whole message.
constexpr const char* NONE_ON_RECORD =
    "could not set a SPICE password for the console, and none is on record for this VM (it was started by an earlier "
    "run of this app). QMP said: ";

// The error code overload gives false instead of throwing when the path cannot be examined. It
// follows links, so a link to nothing counts as absent.
bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// The whole file, byte for byte: an added, missing or reordered line fails the comparison.
std::string connection_text(std::uint16_t port, const std::string& ticket) {
    return common::fill("[virt-viewer]\ntype=spice\nhost=localhost\nport={}\npassword={}\n", port, ticket);
}

// True when the variable is unset; an empty value still counts as a display.
bool needs_display() { return std::getenv("DISPLAY") == nullptr; }

// The guest's name reaches the title only once SPICE has let the viewer in: a refused ticket
// leaves the file name in the title and raises the password prompt instead.
bool connected_window(platform::Pid pid, const std::string& machine) {
    // The match is at the start of the title only. The connection file is named "vandry-", then
    // the machine, then ".vv", so a title that still shows the file name contains the machine's
    // name but does not begin with it.
    for (const auto& name : window_names(pid))
        if (name.rfind(machine, 0) == 0) return true;
    return false;
}

// Blocks the test until the open has finished, and gives its message or its error.
common::Outcome open(const vm_profile::VmProfile& p) { return tasks::block_on(machines::open_or_reopen_viewer(p)); }

class RealConsoleTest : public ConsoleTest {
protected:
    void SetUp() override {
        // The skip returns before the base SetUp, but GoogleTest still runs TearDown, which
        // therefore has to cope with an empty home_.
        if (needs_display()) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
        ConsoleTest::SetUp();
    }
    // A QEMU whose monitor sits where this program looks for the machine's monitor.
    RealQemuOptions at_machine_monitor(const vm_profile::VmProfile& p) const {
        // The harness's own monitor is turned off and one at the machine's path takes its place,
        // so tests wait for that socket to appear rather than call wait_ready. With wait=off QEMU
        // starts without waiting for a monitor client.
        return {.spice_port = p.spice_port,
                .qmp = false,
                .name = p.name,
                .extra_args = {"-qmp", "unix:" + socket_path().string() + ",server=on,wait=off"}};
    }
};

// Follows one console through its life: open, connect, removal of the connection file, then a
// reconnect that must bring a new process and a new ticket.
TEST_F(RealConsoleTest, OpensAConnectedViewerWithAFreshTicketAndReplacesItOnReconnect) {
    auto p = profile(free_tcp_port());
    RealQemu qemu(at_machine_monitor(p));
    ASSERT_TRUE(eventually([&] { return present(socket_path()); }, 20s)) << qemu.stderr_text();
    vm().spice_ticket.set("testpassword");  // the password the machine was started with
    machines::set_status(vm(), machines::VmStatus::running());
    // Cleared first, so the check after the open shows that the open itself set it.
    vm().viewer_opened = false;

    auto opened = open(p);
    auto opened_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, "Viewer opened");
    EXPECT_EQ(tasks::block_on(vm_qmp::spice_clients(socket_path())).value(), 1u) << "opened means connected";
    EXPECT_TRUE(vm().viewer_opened) << "the rail offers to reconnect from now on";

    auto ticket = vm().spice_ticket.get();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->size(), 24u);
    // A ticket other than the starting password shows that the open set a new one through the
    // monitor instead of falling back to the one on record.
    EXPECT_NE(*ticket, "testpassword");
    auto file = connection_file();
    struct stat st {};
    // Uses lstat so that a symbolic link is seen as a link and fails the regular file check,
    // rather than being judged by its target.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The file holds the ticket in plain text, so only its owner may read it. The mask takes in
    // the setuid, setgid and sticky bits too, which must also be clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(read_text(file), connection_text(p.spice_port, *ticket));

    auto first = viewer_pid();
    ASSERT_TRUE(first);
    // The process table shows a command line once the new program is loaded, a moment after the
    // start returns.
    std::vector<std::string> args;
    // The lambda stores each sample in args, so the comparison below looks at the same command
    // line that ended the wait.
    EXPECT_TRUE(eventually([&] { return !(args = command_line(*first)).empty(); }, 5s));
    EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/remote-viewer", file.string()}));
    ASSERT_TRUE(eventually([&] { return connected_window(*first, p.name); }, 20s))
        << ::testing::PrintToString(window_names(*first));
    EXPECT_THAT(window_names(*first), Not(Contains("Authentication required")));
    EXPECT_TRUE(save_screenshot("console-open.png"));

    // The file goes about ten seconds after the open. The lower bound of 9s shows it was not
    // removed early, with a second to spare because the delay may have begun before opened_at was
    // taken.
    ASSERT_TRUE(eventually([&] { return !present(file); }, 14s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened_at, 9s);

    auto reopened = open(p);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    // Checked without waiting: the old viewer has to be gone by the time the open returns.
    EXPECT_FALSE(process_exists(*first));
    auto second = viewer_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_NE(vm().spice_ticket.get(), ticket);
    ASSERT_TRUE(eventually([&] { return connected_window(*second, p.name); }, 20s))
        << ::testing::PrintToString(window_names(*second));
    EXPECT_THAT(window_names(*second), Not(Contains("Authentication required")));
    EXPECT_TRUE(save_screenshot("console-reconnect.png"));
}

// A viewer that cannot reach the display (here nothing listens on the machine's SPICE port, as
// before QEMU listens) shows its own error and stays up; the open fails once QEMU has listed no
// client within the wait, and that viewer is closed.
TEST_F(RealConsoleTest, AViewerThatNeverConnectsFailsTheOpenAndIsClosed) {
    auto p = profile(free_tcp_port());
    auto options = at_machine_monitor(p);
    // Only QEMU's port moves. The profile keeps the first one, so the viewer is sent where nothing
    // listens while the monitor still answers that it has no client.
    options.spice_port = free_tcp_port();
    RealQemu qemu(options);
    ASSERT_TRUE(eventually([&] { return present(socket_path()); }, 20s)) << qemu.stderr_text();
    machines::set_status(vm(), machines::VmStatus::running());
    machines::testing::set_connect_limit(3s);
    auto opened = open(p);
    // Put back before the first assertion, because a failing ASSERT leaves the test at once and
    // TearDown does not reset this limit.
    machines::testing::set_connect_limit(std::nullopt);
    ASSERT_FALSE(opened.ok()) << *opened;
    EXPECT_EQ(opened.error(), common::fill("the viewer could not connect to {}'s display at localhost:{} within 3s "
                                           "(QEMU lists no SPICE client), so it was closed",
                                           p.name, p.spice_port));
    EXPECT_FALSE(viewer_pid());
    EXPECT_EQ(tasks::block_on(vm_qmp::spice_clients(socket_path())).value(), 0u);
}

TEST_F(RealConsoleTest, UsesTheTicketOnRecordWhenTheMonitorIsUnreachable) {
    auto p = profile(free_tcp_port());
    // One ticket serves as QEMU's starting password and as the one on record. With no monitor to
    // set a new password, the open has to use the recorded one, and the viewer gets in only
    // because the two agree.
    auto recorded = machines::mint_spice_ticket();
    // The monitor listens elsewhere, so the machine's own monitor path leads nowhere.
    RealQemu qemu({.spice_port = p.spice_port, .spice_password = recorded, .name = p.name});
    ASSERT_TRUE(qemu.wait_ready()) << qemu.stderr_text();
    vm().spice_ticket.set(recorded);

    auto opened = open(p);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, "Viewer opened — the monitor cannot be reached, so whether it connected is not known");
    EXPECT_EQ(read_text(connection_file()), connection_text(p.spice_port, recorded));
    // The record must stay as it was: replacing it with a ticket QEMU never received would lock
    // later viewers out.
    EXPECT_EQ(vm().spice_ticket.get(), recorded);
    auto pid = viewer_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(eventually([&] { return connected_window(*pid, p.name); }, 20s))
        << ::testing::PrintToString(window_names(*pid));
    EXPECT_THAT(window_names(*pid), Not(Contains("Authentication required")));
    EXPECT_TRUE(save_screenshot("console-recorded-ticket.png"));
}

// A machine adopted from an earlier run, no ticket on record, and no monitor at its path.
struct Diagnosis {
    const char* label;
    std::optional<RealQemuOptions> qemu;  // none: nothing was adopted; a SPICE port asks for a free one
    // What console_support should report for the process; compared only when a QEMU is started.
    machines::ConsoleSupport support;
    const char* message;  // a "{}" stands for the machine's name; a trailing "QMP said: " for QMP's words
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes.
void PrintTo(const Diagnosis& d, std::ostream* os) { *os << d.label; }

// Builds on ConsoleTest rather than RealConsoleTest, since these opens fail before a viewer starts
// and so need no display.
class DiagnosisTest : public ConsoleTest, public ::testing::WithParamInterface<Diagnosis> {};

TEST_P(DiagnosisTest, NamesWhatTheAdoptedMachineLacks) {
    const auto& c = GetParam();
    // Here the fake is a tripwire: it leaves a record file if it is ever started, and the last
    // check expects none.
    use_fake_viewer();
    auto p = profile();
    std::optional<RealQemu> qemu;
    if (c.qemu) {
        auto options = *c.qemu;
        options.spice_port = options.spice_port ? free_tcp_port() : 0;
        qemu.emplace(options);
        // Until the new program is loaded, the process may still show the command line of the one
        // that started it. Waiting for QEMU's path keeps console_support from judging the wrong
        // options.
        ASSERT_TRUE(eventually(
            [&] {
                auto args = command_line(qemu->pid());
                return !args.empty() && args[0] == "/usr/bin/qemu-system-x86_64";
            },
            5s));
        EXPECT_EQ(machines::console_support(qemu->pid()).spice, c.support.spice);
        EXPECT_EQ(machines::console_support(qemu->pid()).qmp, c.support.qmp);
        vm().adopted_pid.set(qemu->pid());
    }
    auto generation = vm().viewer_generation.load();

    auto opened = open(p);
    ASSERT_FALSE(opened.ok());
    // NONE_ON_RECORD has no "{}", so filling it changes nothing and the comparison below still
    // recognises it.
    auto expected = common::fill(c.message, p.name);
    if (expected == NONE_ON_RECORD) {
        EXPECT_THAT(opened.error(), ::testing::StartsWith(expected));
        EXPECT_GT(opened.error().size(), expected.size()) << "QMP's own words are missing";
    } else {
        EXPECT_EQ(opened.error(), expected);
    }
    // Even a failed open moves the generation on, by exactly one, which ends a keepalive left from
    // an earlier console.
    EXPECT_EQ(vm().viewer_generation.load(), generation + 1);
    EXPECT_FALSE(vm().spice_ticket.get());
    EXPECT_FALSE(viewer_pid());
    EXPECT_FALSE(present(connection_file()));
    EXPECT_FALSE(present(viewer_record()));
}

// The first two cases each lack one option and get advice of their own. The third has both, but
// its monitor is not at the path where the open looks, so it ends with the same message as the
// case where nothing was adopted.
INSTANTIATE_TEST_SUITE_P(
    Adopted, DiagnosisTest,
    ::testing::Values(
        Diagnosis{"NoSpice", RealQemuOptions{.spice_port = 0}, {false, true},
                  "{} is running with no SPICE display, so it has no console to open. Whatever started it did not ask "
                  "for one. Stop it and start it from here to get a console."},
        Diagnosis{"NoMonitor", RealQemuOptions{.spice_port = 1, .qmp = false}, {true, false},
                  "{} has a SPICE display but no QMP monitor, so this app cannot set a console password for it. Stop "
                  "it and start it from here."},
        Diagnosis{"BothButUnreachable", RealQemuOptions{.spice_port = 1}, {true, true}, NONE_ON_RECORD},
        Diagnosis{"NotAdopted", std::nullopt, {}, NONE_ON_RECORD}),
    [](const auto& info) { return std::string(info.param.label); });

// The arguments name both options, so a reading taken while the process lived would report both.
// Waiting for the child also reaps it, which removes its entry from the process table.
TEST(ConsoleSupport, AProcessThatIsGoneHasNeither) {
    platform::Command cmd;
    cmd.program = testing_support::helper_program();
    cmd.args = {"-spice", "-qmp"};
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    auto pid = child->id();
    ASSERT_TRUE(child->wait().ok());
    auto support = machines::console_support(pid);
    EXPECT_FALSE(support.spice);
    EXPECT_FALSE(support.qmp);
}

TEST_F(ConsoleTest, AFailedLockDownLeavesNoFileAndStartsNoViewer) {
    use_fake_viewer();
    auto p = profile();
    // No monitor is served here, so the open needs a ticket on record to get as far as locking
    // down the file.
    vm().spice_ticket.set("recordedrecordedrecorded");
    struct Case {
        platform::LockDown fault;
        std::string message;
    };
    // Each kind of fault has its own wording. The second fault's text has leading spaces and a
    // line end, which must be trimmed before it goes into the message.
    std::vector<Case> cases = {
        {{platform::LockDown::Kind::CouldNotRun, "no such file"}, "could not run icacls on viewer config file: no such file"},
        {{platform::LockDown::Kind::Refused, "  still open to other accounts\n"},
         common::fill("could not lock down viewer config file {} -- refusing to open a viewer with an unprotected ticket "
                      "file. icacls said: still open to other accounts",
                      connection_file().string())},
    };
    for (const auto& c : cases) {
        platform::testing::set_lock_down_fault(c.fault);
        auto opened = open(p);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.message);
        EXPECT_FALSE(present(connection_file()));
        EXPECT_FALSE(viewer_pid());
        // The ticket survives each failure; the next round depends on it to reach the lock-down
        // again.
        EXPECT_EQ(vm().spice_ticket.get(), "recordedrecordedrecorded");
    }
    EXPECT_FALSE(present(viewer_record())) << "a viewer was started";
}

TEST_F(ConsoleTest, AMissingViewerChangesNothing) {
    auto missing = home_->home() / "no-viewer-here";
    tools::set_override(tools::Tool::RemoteViewer, missing);
    // A missing program has to be noticed before the generation moves, so that a failed open does
    // not disturb a console that is already running.
    auto generation = vm().viewer_generation.load();
    auto opened = open(profile());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "remote-viewer not found at " + missing.string());
    EXPECT_EQ(vm().viewer_generation.load(), generation);
}

TEST_F(ConsoleTest, AViewerThatCannotStartLeavesNoViewer) {
    auto not_a_program = home_->home() / "remote-viewer";
    // The file exists, so it passes the lookup that stops a missing viewer, and the failure comes
    // only when the system tries to run it.
    testing_support::write_text(not_a_program, "not a program");
    tools::set_override(tools::Tool::RemoteViewer, not_a_program);
    vm().spice_ticket.set("recordedrecordedrecorded");
    auto opened = open(profile());
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), ::testing::StartsWith("could not start remote-viewer: "));
    // The prefix alone is not enough: the reason for the failure has to follow it.
    EXPECT_GT(opened.error().size(), std::string("could not start remote-viewer: ").size());
    EXPECT_FALSE(viewer_pid());
    EXPECT_FALSE(vm().viewer_opened) << "no viewer, nothing to reconnect";
}

TEST_F(ConsoleTest, AnUnwritableConnectionFileStartsNoViewer) {
    use_fake_viewer();
    std::filesystem::create_directory(connection_file());  // something that is not a file holds the name
    // Lets the open get past the password step without a monitor, so that writing the file is what
    // fails.
    vm().spice_ticket.set("recordedrecordedrecorded");
    auto opened = open(profile());
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), ::testing::StartsWith("could not write viewer config: "));
    EXPECT_FALSE(viewer_pid());
    EXPECT_FALSE(present(viewer_record()));
    EXPECT_EQ(vm().spice_ticket.get(), "recordedrecordedrecorded");
}

// The old viewer must be closed before the socket path is worked out, or this early error would
// leave it running.
TEST_F(ConsoleTest, AnOverlongSocketPathStillClosesTheOldViewer) {
    use_fake_viewer();
    auto p = profile();
    // The name alone is as long as the limit, so the folder in front of it pushes the path over.
    p.name = std::string(vm_profile::MAX_SOCKET_PATH, 'x');
    // This name is not the test's own, so vm() and TearDown do not reach this record; the open has
    // to empty it.
    auto& record = machines::shared_for(p.name);
    platform::Command old_viewer;
    old_viewer.program = testing_support::helper_program();
    auto old = platform::spawn(old_viewer);
    ASSERT_TRUE(old.ok()) << old.error();
    // Copied now, because the child is moved into the record on the next line.
    auto old_pid = old->id();
    record.viewer.set(std::move(*old));
    auto generation = record.viewer_generation.load();

    auto opened = open(p);
    ASSERT_FALSE(opened.ok());
    // The path function's own error must come through unchanged.
    EXPECT_EQ(opened.error(), vm_profile::qmp_socket_path(p.name).error());
    EXPECT_EQ(record.viewer_generation.load(), generation + 1);
    EXPECT_FALSE(record.viewer.lock()->has_value());
    EXPECT_FALSE(process_exists(old_pid));
}

TEST_F(ConsoleTest, AnEarlierConsolesCleanUpLeavesALaterConsolesFile) {
    use_fake_viewer();
    testing_support::FakeQmp qmp;
    serve_monitor_with(qmp);
    auto p = profile();
    // Both consoles write the same path. With the first open at 0s and the second at about 3s,
    // their clean-ups fall due near 10s and 13s. A look at 11s lies between them, so a file still
    // there shows that the first clean-up spared it.
    ASSERT_TRUE(open(p).ok());
    auto first_done = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(open(p).ok());
    // The first console's clean-up is due by now; the second's is two seconds away.
    std::this_thread::sleep_until(first_done + 11s);
    ASSERT_TRUE(present(connection_file()));
    // Matching the ticket now on record shows that this is the second console's file and not a
    // leftover from the first.
    EXPECT_EQ(read_text(connection_file()), connection_text(p.spice_port, *vm().spice_ticket.get()));
    // The second clean-up must still do its work: waiting up to 4s from the 11s mark covers the
    // 13s when it is due.
    EXPECT_TRUE(eventually([&] { return !present(connection_file()); }, 4s));
}

}  // namespace
}  // namespace console_test
