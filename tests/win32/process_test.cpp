// Child processes under Windows: command-line quoting, exit codes, pipes, environment, console
// windows, kill on drop and the kill-on-close job.
#include <gtest/gtest.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/win32/process_internal.hpp"
#include "platform/win32/win.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Command;
using platform::Stdio;
using win_test::helper_command;

// Starts the helper program with different commands and checks what it received, printed or left
// behind. Most tests fill in a Command, pass it to spawn or run_capture, and then look at the exit
// status and the output. A few call the platform::win functions directly, to check quoting,
// creation flags and the job without a process. A child object that goes out of scope kills its
// process unless it was released, so sleeping helpers need no clean-up of their own.
TEST(Win32Process, ArgumentsArriveExactlyAsGiven) {
    win_test::TempDir dir;
    auto record = dir / L"args.bin";
    // Windows hands a new process one single command line, which the child splits again. The list
    // holds what that splitting treats specially: empty text, spaces, tabs, quotes, and
    // backslashes before a quote or at the end. The percent and shell characters must arrive
    // unexpanded.
    std::vector<std::string> tricky = {
        "plain", "two words", "", "quote\"inside", "trailing\\", "C:\\Program Files\\qemu\\",
        "back\\\\slash \"q\"", "tab\there", "\\\\server\\share", "\"", "\\\"", "ünïcødé ✓ 🚀",
        "name=value,server=on,wait=off", "%PATH%", "a&b|c^d<e>f"};
    auto cmd = helper_command({"args", record.string()});
    cmd.args.insert(cmd.args.end(), tricky.begin(), tricky.end());
    auto out = platform::run_capture(cmd);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->status.success());
    // The helper records what follows the record path, so the result equals the list itself,
    // including the empty third entry.
    EXPECT_EQ(win_test::split_records(win_test::read_bytes(record)), tricky);
}

TEST(Win32Process, QuotingLeavesSimpleArgumentsAlone) {
    struct Case {
        // Quotes are added only for an empty argument or one with a space in it. Backslashes
        // double only in front of a quote: in the fifth row the one before the space stays single,
        // while the last is doubled because the closing quote follows it. Otherwise it would
        // escape that quote.
        std::wstring in, out;
    } cases[] = {{L"plain", L"plain"},
                 {L"", L"\"\""},
                 {L"a b", L"\"a b\""},
                 {L"a\\b", L"a\\b"},
                 {L"dir\\ x\\", L"\"dir\\ x\\\\\""},
                 {L"say \"hi\"", L"\"say \\\"hi\\\"\""}};
    for (const auto& c : cases) EXPECT_EQ(platform::win::quote_argument(c.in), c.out);
}

TEST(Win32Process, ExitCodesAreReported) {
    // Windows exit codes are not cut to eight bits, so 4242 has to come back whole.
    for (int code : {0, 1, 3, 255, 4242}) {
        auto child = platform::spawn(helper_command({"exit", std::to_string(code)}));
        ASSERT_TRUE(child) << child.error();
        auto st = child->wait();
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(st->code, code);
        EXPECT_FALSE(st->signaled);
        EXPECT_EQ(st->success(), code == 0);
        // The status can still be asked for after wait has delivered it, and the code must be the
        // same.
        auto again = child->try_wait();
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->code, code);
    }
}

TEST(Win32Process, BothOutputPipesDrainWithoutDeadlock) {
    // Far more than a pipe buffer on each stream, written alternately.
    constexpr std::size_t N = 1 << 20;
    // N is 1048576 bytes for each stream. Reading one stream to its end before the other would
    // hang: the helper would block on the full second pipe and never finish the first.
    auto out = platform::run_capture(helper_command({"print", std::to_string(N)}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->out, std::string(N, 'o'));
    EXPECT_EQ(out->err, std::string(N, 'e'));
}

TEST(Win32Process, StandardInputPipeReachesTheChild) {
    auto cmd = helper_command({"echo"});
    cmd.in = Stdio::pipe();
    cmd.out = Stdio::pipe();
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(in->write_all("over the pipe\n"));
    // This has to come before read_all. While the write end stays open, a helper that reads to the
    // end of its input does not finish, and read_all would go on waiting for the end of its
    // output.
    in.reset();  // the end of its input
    auto text = platform::read_all(*out);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "over the pipe\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(Win32Process, OutputGoesToAFileThatStaysReadable) {
    win_test::TempDir dir;
    auto log = dir / L"child.log";
    auto cmd = helper_command({"print", "10"});
    cmd.out = Stdio::to_file(log);
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->wait()->success());
    EXPECT_EQ(platform::read_file(log), "oooooooooo");
    // A log is read back while its writer still runs.
    auto running = helper_command({"sleep", "60000"});
    running.err = Stdio::to_file(log);
    auto sleeper = platform::spawn(running);
    ASSERT_TRUE(sleeper) << sleeper.error();
    // Starting the second child emptied the log: the ten letters of the first run are gone, so
    // to_file begins afresh and does not append. The read succeeds although the sleeper is still
    // running.
    EXPECT_EQ(platform::read_file(log), "");
}

TEST(Win32Process, EnvironmentChangesReachOnlyTheChild) {
    // The variable has to exist in this process first, or its absence in the child would prove
    // nothing about the removal.
    win_test::EnvVar present(L"VANDRY_PROBE_DROP", L"here");
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {{"VANDRY_PROBE_SET", "set ✓"}, {"VANDRY_PROBE_DROP", "<unset>"}, {"SystemRoot", ""}};
    for (const auto& c : cases) {
        auto cmd = helper_command({"env", c.name});
        cmd.env_set = {{"VANDRY_PROBE_SET", "set ✓"}};
        cmd.env_remove = {"vandry_probe_drop"};  // names compare regardless of case
        auto out = platform::run_capture(cmd);
        ASSERT_TRUE(out) << out.error();
        // An empty expectation marks the row whose value depends on the machine. SystemRoot is
        // neither set nor removed, so the child must have inherited the value this process has.
        if (c.expected.empty())
            EXPECT_EQ(out->out, platform::win::narrow(*platform::win::env_wide(L"SystemRoot")));
        else
            EXPECT_EQ(out->out, c.expected) << c.name;
    }
    EXPECT_FALSE(platform::win::env_wide(L"VANDRY_PROBE_SET"));
}

TEST(Win32Process, CreationFlagsFollowTheCommand) {
    struct Case {
        // The bits in set must all be present and those in clear all absent. Flags named in
        // neither are not checked. A child meant for a job starts suspended, so it can be put into
        // the job before it runs and starts processes of its own outside it.
        bool no_window, into_job;
        DWORD set, clear;
    } cases[] = {{true, false, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, CREATE_SUSPENDED},
                 {false, false, CREATE_UNICODE_ENVIRONMENT, CREATE_NO_WINDOW | CREATE_SUSPENDED},
                 {true, true, CREATE_NO_WINDOW | CREATE_SUSPENDED, 0}};
    for (const auto& c : cases) {
        Command cmd;
        cmd.no_window = c.no_window;
        DWORD flags = platform::win::creation_flags(cmd, c.into_job);
        EXPECT_EQ(flags & c.set, c.set);
        EXPECT_EQ(flags & c.clear, 0u);
    }
    EXPECT_EQ(CREATE_NO_WINDOW, 0x08000000u);
    EXPECT_TRUE(Command{}.no_window);  // every tool but the viewer and the opener
}

TEST(Win32Process, MissingProgramIsAnOrdinaryFailure) {
    Command cmd;
    cmd.program = L"C:\\no\\such\\program.exe";
    auto child = platform::spawn(cmd);
    ASSERT_FALSE(child);
    // Only the form of the message is checked, not which system error number it carries.
    EXPECT_NE(child.error().find("(os error "), std::string::npos) << child.error();
}

TEST(Win32Process, DroppedHandleKillsItsProcessUnlessReleased) {
    platform::Pid killed = 0, kept = 0;
    {
        auto a = platform::spawn(helper_command({"sleep", "60000"}));
        auto b = platform::spawn(helper_command({"sleep", "60000"}));
        ASSERT_TRUE(a && b);
        killed = a->id();
        kept = b->id();
        // After this the destructor leaves the process alone, and it can be reached only through
        // its process id.
        b->release();
    }
    EXPECT_TRUE(win_test::ends_within(killed, 5s));
    // Survival can only be shown by waiting the full time, so the wait is kept short.
    EXPECT_FALSE(win_test::ends_within(kept, 300ms));
    EXPECT_TRUE(platform::kill_process(kept));
    EXPECT_TRUE(win_test::ends_within(kept, 5s));
    // The process has ended by now, so there is nothing left to kill and the call reports false.
    EXPECT_FALSE(platform::kill_process(kept));
}

TEST(Win32Process, TerminateEndsTheProcess) {
    auto child = platform::spawn(helper_command({"sleep", "60000"}));
    ASSERT_TRUE(child) << child.error();
    auto early = child->try_wait();
    // The outer result says whether the question could be asked, the inner one whether there is an
    // exit status yet. A running process gives a success that holds nothing.
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    ASSERT_TRUE(child->terminate());
    auto st = child->wait();
    ASSERT_TRUE(st) << st.error();
    EXPECT_FALSE(st->success());
    EXPECT_TRUE(child->terminate());  // already ended: nothing to do
}

// The helper starts a sleeping grandchild and exits at once; only a grandchild in the
// kill-on-close job ends with it.
TEST(Win32Process, DieWithParentEndsTheChildWithItsParent) {
    for (bool die : {true, false}) {
        auto out = platform::run_capture(helper_command({"grandchild", die ? "1" : "0"}));
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(out->status.success());
        // The grandchild's process id is the helper's whole output. The helper has already exited,
        // so this number is the only way to reach the grandchild.
        auto pid = static_cast<platform::Pid>(std::stoul(out->out));
        if (die) {
            // When the helper exits, the last handle to its job closes and the system ends the
            // processes in it. This takes a moment, hence the time limit.
            EXPECT_TRUE(win_test::ends_within(pid, 10s));
        } else {
            EXPECT_FALSE(win_test::ends_within(pid, 500ms));
            // Outside the job nothing else would end this grandchild, and it would outlive the
            // test.
            platform::kill_process(pid);
        }
    }
}

TEST(Win32Process, JobObjectIsMadeOnce) {
    auto job = platform::win::kill_on_close_job();
    ASSERT_TRUE(job);
    // The second call must return the same handle. Closing the last handle to such a job kills its
    // members, so one job is kept and shared.
    EXPECT_EQ(platform::win::kill_on_close_job(), job);
}

}  // namespace
