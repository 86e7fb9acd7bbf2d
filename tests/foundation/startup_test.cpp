// The real program, started as a user would start it.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "support/support.hpp"

namespace {

using testing_support::TempDir;
using testing_support::write_text;

// What one finished run left behind. A value-initialised Run has code 0 and empty texts.
struct Run {
    int code;
    std::string out, err;
};

// Runs the program without a display, so it stops after start-up with the toolkit's error.
Run run_headless(const TempDir& home, std::vector<std::string> args) {
    platform::Command c;
    c.program = VANDRY_BINARY;
    c.args = std::move(args);
    // Both variables point into the temporary folder, so profiles, disks and the instance lock
    // stay under home, and two runs given the same home meet each other.
    c.env_set = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home / "run").string()}};
    // Both have to go: with either one left, a toolkit could still reach an X11 or Wayland
    // display, and the run would stay open instead of ending.
    c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto r = platform::run_capture(c);
    EXPECT_TRUE(r.ok());
    // EXPECT_TRUE records a failure but carries on, so this return keeps the lines below from
    // reading a result that is not there.
    if (!r) return {};
    return {r->status.code, r->out, r->err};
}

// Joins the JSON as plain text, so the name must not contain a quote or a backslash. For "web" the
// disk path becomes /nonexistent/web.qcow2, and each profile made here gets the same two ports.
std::string profile_json(const std::string& name, bool auto_start = false) {
    return R"({"name":")" + name + R"(","qcow2_path":"/nonexistent/)" + name +
           R"(.qcow2","ram_mb":64,"cpus":1,"spice_port":5990,"ssh_host_port":2290,"auto_start":)" +
           (auto_start ? "true" : "false") + "}";
}

// --start takes a machine's name only, finds it as the machine list does (by the name inside the
// file) and says which file it checked and what is wrong with it.
TEST(Startup, StartOptionMessages) {
    TempDir home;
    const auto dir = (home / "Vandry/profiles").string() + "/";
    write_text(home / "Vandry/profiles/web.json", profile_json("web"));
    write_text(home / "Vandry/profiles/broken.json", "{\"name\":");
    write_text(home / "Vandry/profiles/mismatch.json", profile_json("othername"));
    // A profile beside the machines folder, as another account could leave one.
    write_text(home / "Vandry/evil.json", profile_json("evil"));
    write_text(home / "evil.json", profile_json("evil"));
    const std::string rule = "is not a machine name (letters, digits, \"-\" and \"_\" only; no folder, no \"..\")\n";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"--start"}, "", "--start requires a profile name, e.g. --start corvane-host\n"},
        {{"--start", "nosuch"}, "", "--start: no such profile 'nosuch' (checked " + dir + "nosuch.json)\n"},
        {{"--start", "broken"}, "",
         "--start: cannot start 'broken': " + dir + "broken.json is not valid JSON at line 1, column 9: "},
        {{"--start", "mismatch"}, "",
         "--start: no such profile 'mismatch' (" + dir +
             "mismatch.json holds the machine 'othername'; --start takes the name the machine list shows)\n"},
        {{"--start", "othername"}, "🚀 --start: launching profile 'othername'...\n", ""},
        {{"--start", "--start"}, "", "--start: no such profile '--start' (checked " + dir + "--start.json)\n"},
        {{"--start", "../evil"}, "", "--start: '../evil' " + rule},
        {{"--start", "../../evil"}, "", "--start: '../../evil' " + rule},
        {{"--start", (home / "evil").string()}, "", "--start: '" + (home / "evil").string() + "' " + rule},
        {{"--start", "a/b"}, "", "--start: 'a/b' " + rule},
        {{"--start", ".."}, "", "--start: '..' " + rule},
        {{"x", "--start", "web", "--start", "nosuch"}, "🚀 --start: launching profile 'web'...\n", ""},
        {{"Start", "--START"}, "", ""},
    };
    for (auto& c : cases) {
        auto r = run_headless(home, c.args);
        EXPECT_EQ(r.out, c.out) << c.args.back();
        // Without a display the window cannot open: the option's message comes first, then the error.
        ASSERT_GE(r.err.size(), c.err.size());
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_NE(r.err.find("Error: ", c.err.size()), std::string::npos) << r.err;
        EXPECT_EQ(r.code, 1);
    }
}

std::string shell(const std::string& script);  // below

// --help and --version answer and end before start-up: status 0 without a display, nothing on
// standard error, no runtime folder claimed, no machine started. The word after --start stays a
// machine name.
TEST(Startup, HelpAndVersionAnswerBeforeStartUp) {
    TempDir home;
    write_text(home / "Vandry/profiles/web.json", profile_json("web"));
    std::string commit = shell("git -C '" VANDRY_SOURCE_DIR "' rev-parse --short=7 HEAD 2>/dev/null");
    std::string version = "Vandry " VANDRY_VERSION + (commit.empty() ? "" : " (git " + commit.substr(0, 7) + ")") + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // exact, or the start of the help text
    } cases[] = {
        {{"--version"}, version},
        {{"--start", "web", "--version"}, version},
        {{"--help"}, "Usage: vandry [--start NAME]\n"},
        {{"-h", "--version"}, "Usage: vandry [--start NAME]\n"},
    };
    for (auto& c : cases) {
        auto r = run_headless(home, c.args);
        EXPECT_EQ(r.code, 0) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.args.back();
        if (c.out.starts_with("Usage")) {
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
            for (auto option : {"--start NAME", "--help", "--version"})
                EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing from the help:\n" << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home / "run/vandry")) << "the runtime folder was claimed";

    auto named = run_headless(home, {"--start", "--version"});
    EXPECT_TRUE(named.err.starts_with("--start: no such profile '--version' (checked " +
                                      (home / "Vandry/profiles/--version.json").string() + ")\n"))
        << named.err;
    EXPECT_EQ(named.code, 1);
}

TEST(Startup, LegacyMachineIsImportedOnlyWhenItsDiskExistsAndItsProfileDoesNot) {
    TempDir home;
    run_headless(home, {});
    EXPECT_FALSE(std::filesystem::exists(home / "Vandry/profiles/corvane-host.json"));

    // An empty file is enough, as the import depends on the disk being there and not on what it
    // holds.
    write_text(home / "Vandry/corvane-host.qcow2", "");
    run_headless(home, {});
    auto text = testing_support::read_text(home / "Vandry/profiles/corvane-host.json");
    // The profile is searched as text, so this also fixes the layout: two spaces per level and one
    // number per line.
    EXPECT_NE(text.find("\"extra_udp_hostfwds\": [\n    4434,\n    4435,\n    4436,\n    4437\n  ]"), std::string::npos);
    EXPECT_NE(text.find("\"notes\": \"Imported from the pre-existing hand-launched session.\""), std::string::npos);
    EXPECT_NE(text.find("\"qcow2_path\": \"" + (home / "Vandry/corvane-host.qcow2").string() + "\""), std::string::npos);

    // This one-line form differs from the indented text the import writes, so comparing the whole
    // file shows up any rewrite.
    write_text(home / "Vandry/profiles/corvane-host.json", profile_json("corvane-host"));
    run_headless(home, {});
    EXPECT_EQ(testing_support::read_text(home / "Vandry/profiles/corvane-host.json"), profile_json("corvane-host"))
        << "an existing legacy profile is left untouched";
}

TEST(Startup, LegacyImportLeavesAProfileWithATypoAndNeverBringsADeletedOneBack) {
    TempDir home;
    write_text(home / "Vandry/corvane-host.qcow2", "");
    // The double comma makes this invalid JSON. The file must still count as an existing profile,
    // or the import would write over what the user typed.
    const std::string typo = "{\n  \"name\": \"corvane-host\",\n  \"cpus\": 2,,\n  \"ram_mb\": 16384\n}";
    write_text(home / "Vandry/profiles/corvane-host.json", typo);
    run_headless(home, {});
    EXPECT_EQ(testing_support::read_text(home / "Vandry/profiles/corvane-host.json"), typo);

    // Disk present and profile absent is the state that led to an import in the test above. Here
    // the home has already been through a start with both present, so the missing profile has to
    // be read as deleted.
    std::filesystem::remove(home / "Vandry/profiles/corvane-host.json");
    run_headless(home, {});
    EXPECT_FALSE(std::filesystem::exists(home / "Vandry/profiles/corvane-host.json")) << "the deleted machine came back";
}

void make_old(const std::filesystem::path& file) {
    // Uses the file clock's own now, since its epoch need not be that of the system clock. A
    // clean-up that spares recent files would not spare one five minutes old.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
}

// Left-overs of a killed run are cleared when the program starts, but only by the copy that holds
// the claim: a start that finds another copy leaves that copy's files alone.
TEST(Startup, LeftOversOfAKilledRunAreClearedOnlyByTheCopyThatHoldsTheClaim) {
    TempDir home;
    const std::vector<std::filesystem::path> litter = {
        home / "Vandry/profiles/.web.json.Ab3dE9",
        home / "run/vandry/qmp/vandry-spice-secret-web.txt",
        home / "run/vandry/qmp/vandry-web.vv",
        home / "Vandry/backups/.web-1700000000.qcow2.0badf00d.partial",
    };
    // Near neighbours of the left-overs that must survive: web.json.tmp has no leading dot,
    // notes.txt does not start with vandry-, and the backup has no .partial ending.
    const std::vector<std::filesystem::path> others = {
        home / "Vandry/profiles/web.json.tmp",
        home / "run/vandry/qmp/notes.txt",
        home / "Vandry/backups/web-1700000000.qcow2",
    };
    for (const auto& f : litter) write_text(f, "x");
    for (const auto& f : others) write_text(f, "x");
    // Replaces the whole mode, so this folder and the one below it are open to their owner alone.
    std::filesystem::permissions(home / "run/vandry", std::filesystem::perms::owner_all);
    std::filesystem::permissions(home / "run/vandry/qmp", std::filesystem::perms::owner_all);
    // Ageing has to come after the writing, because a write sets the time back to now.
    for (const auto& f : litter) make_old(f);
    for (const auto& f : others) make_old(f);
    {
        // The test process takes the claim itself and so plays the first copy. The inner scope
        // ends its hold before the run that is expected to clean up.
        auto held = platform::InstanceLock::try_take(home / "run/vandry");
        // There are two layers to check: the call worked, and it really obtained the claim.
        ASSERT_TRUE(held && *held);
        auto r = run_headless(home, {});
        EXPECT_EQ(r.code, 1) << r.err;
        for (const auto& f : litter) EXPECT_TRUE(std::filesystem::exists(f)) << f << " removed by a second copy";
    }
    run_headless(home, {});
    for (const auto& f : litter) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    for (const auto& f : others) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

// Runs a shell command and returns its standard output.
std::string shell(const std::string& script) {
    platform::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    auto r = platform::run_capture(c);
    // The exit status is dropped, and a shell that could not be run gives the same empty string as
    // a command that printed nothing. Callers can only ask whether there was any output.
    return r ? r->out : std::string();
}

TEST(Startup, WindowOpensWithAnEmptyMachineList) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    TempDir home;
    platform::Command c;
    c.program = VANDRY_BINARY;
    c.env_set = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home / "run").string()}};
    // Started with spawn and not run_capture, because the program is meant to keep running while
    // it is inspected.
    auto app = platform::spawn(c);
    ASSERT_TRUE(app.ok()) << app.error();
    std::string window;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            // Each try overwrites window, so the value left after the wait is the id from the
            // successful one.
            window = shell("xdotool search --onlyvisible --pid " + std::to_string(app->id()) + " 2>/dev/null | head -n1");
            return !window.empty();
        },
        std::chrono::seconds(15)));
    // The newline has to go before the id is built into more commands. In the import call below it
    // would end the command after the id and leave the picture's path on a line of its own.
    window = window.substr(0, window.find('\n'));
    EXPECT_EQ(shell("xdotool getwindowname " + window), "Vandry\n");
    std::string geometry = shell("xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 1180x780"), std::string::npos) << geometry;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few frames
    auto shot = testing_support::artifacts_dir() / "startup-window.png";
    shell("import -window " + window + " " + shot.string());
    EXPECT_TRUE(std::filesystem::exists(shot));
    auto still = app->try_wait();
    ASSERT_TRUE(still.ok());
    // An empty status means the process has not ended yet.
    EXPECT_FALSE(*still) << "the window stays open";
}

// A copy of the program on the display, its standard streams in files beside the home.
struct Windowed {
    platform::Child child;
    std::filesystem::path out, err;
    // Empty until window_shows has found a window.
    std::string window;
};

Windowed start_windowed(const TempDir& home, const std::string& tag) {
    platform::Command c;
    c.program = VANDRY_BINARY;
    c.env_set = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home / "run").string()}};
    // Files let a test read what the copy has printed so far while it is still running. The tag
    // keeps the output of two copies with one home apart.
    c.out = platform::Stdio::to_file(home / (tag + ".out"));
    c.err = platform::Stdio::to_file(home / (tag + ".err"));
    auto app = platform::spawn(c);
    // A fatal gtest assertion cannot be used in a function that returns a value; gtest reports
    // this exception as a failure of the test.
    if (!app) throw std::runtime_error(app.error());
    return {std::move(*app), home / (tag + ".out"), home / (tag + ".err"), {}};
}

std::string visible_window(platform::Pid pid) {
    auto found = shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    // Keeps the first id only. With no match there is no newline either, and the result is an
    // empty string.
    return found.substr(0, found.find('\n'));
}

bool window_shows(Windowed& w) {
    // Stores the latest search result in w.window on each try: true leaves a current id there, and
    // after a timeout it is empty.
    return testing_support::eventually([&] { return !(w.window = visible_window(w.child.id())).empty(); },
                                       std::chrono::seconds(15));
}

bool file_has(const std::filesystem::path& file, const std::string& text) {
    // Reads the file afresh on each try, because the copy writing it does so in its own time.
    return testing_support::eventually(
        [&] { return testing_support::read_text(file).find(text) != std::string::npos; }, std::chrono::seconds(10));
}

// A second start, even one without a display, finds the first, hands over and ends at once: it
// never opens a window of its own.
TEST(Startup, ASecondStartHandsItsRequestToTheFirstAndEnds) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    TempDir home;
    write_text(home / "Vandry/profiles/web.json", profile_json("web"));
    auto first = start_windowed(home, "first");
    ASSERT_TRUE(window_shows(first)) << testing_support::read_text(first.err);

    auto asked = run_headless(home, {"--start", "web"});
    EXPECT_EQ(asked.code, 0);
    EXPECT_EQ(asked.err, "Vandry is already running; asked it to start 'web'\n");
    EXPECT_EQ(asked.out, "");
    EXPECT_TRUE(file_has(first.out, "🚀 --start: launching profile 'web'...\n")) << testing_support::read_text(first.out);

    // What the running copy refuses, the later one prints and ends on with a failure status.
    const auto dir = (home / "Vandry/profiles").string() + "/";
    const std::string rule = "is not a machine name (letters, digits, \"-\" and \"_\" only; no folder, no \"..\")";
    write_text(home / "evil.json", profile_json("evil"));
    struct Refusal {
        std::string name, why;
    } refusals[] = {
        {"nosuch", "no such profile 'nosuch' (checked " + dir + "nosuch.json)"},
        {"../evil", "'../evil' " + rule},
        {(home / "evil").string(), "'" + (home / "evil").string() + "' " + rule},
        {"a/b", "'a/b' " + rule},
    };
    for (const auto& r : refusals) {
        auto refused = run_headless(home, {"--start", r.name});
        EXPECT_EQ(refused.code, 1) << r.name;
        EXPECT_EQ(refused.err, "Vandry is already running and did not start '" + r.name + "': " + r.why + "\n");
        EXPECT_TRUE(file_has(first.err, "--start: " + r.why + "\n")) << testing_support::read_text(first.err);
    }
    // A name that cannot go on the wire at all is refused by the later copy itself.
    auto unsendable = run_headless(home, {"--start", "a\nb"});
    EXPECT_EQ(unsendable.code, 1);
    EXPECT_EQ(unsendable.err.find("--start: 'a\nb' is not a machine name"), 0u) << unsendable.err;
    EXPECT_EQ(testing_support::read_text(first.out), "🚀 --start: launching profile 'web'...\n")
        << "a refused name was started";

    // Taken off the screen, the window comes back when a later start asks for it. The requests
    // above each bring it forward within a frame or so: it is taken off until it stays off.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            shell("xdotool windowunmap " + first.window);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            return visible_window(first.child.id()).empty();
        },
        std::chrono::seconds(10)));
    auto shown = run_headless(home, {});
    EXPECT_EQ(shown.code, 0);
    EXPECT_EQ(shown.err, "Vandry is already running; brought its window forward\n");
    EXPECT_TRUE(window_shows(first)) << "the window did not come back: " << testing_support::read_text(first.err);

    auto still = first.child.try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(*still) << "the first copy ended: " << testing_support::read_text(first.err);
    (void)first.child.terminate();
    (void)first.child.wait();
}

// One close request, as a window manager's close button sends it, ends the program whenever it
// comes: while the first frames are drawn, at once after the window shows, and later, with
// machines in the list. Many runs, since a request lost now and then is the fault looked for.
TEST(Startup, OneCloseRequestEndsTheProgramWheneverItComes) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    TempDir home;
    for (const char* name : {"web", "db", "build"})
        write_text(home / "Vandry/profiles" / (std::string(name) + ".json"), profile_json(name));
    const int delays_ms[] = {0, 0, 50, 100, 200, 300, 500, 800, 1200, 2000, 0, 150};
    int ended = 0;
    for (int delay : delays_ms) {
        auto run = start_windowed(home, "close");
        ASSERT_TRUE(window_shows(run)) << testing_support::read_text(run.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        shell(std::string(CLOSE_WINDOW_SCRIPT) + " " + run.window);
        std::optional<platform::ExitStatus> status;
        bool gone = testing_support::eventually(
            [&] {
                auto done = run.child.try_wait();
                if (done.ok()) status = *done;
                return status.has_value();
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(gone) << "a close request " << delay << " ms after the window showed left the program running";
        if (gone) {
            const auto err = testing_support::read_text(run.err);
            if (status->code != 0 && testing_support::leaks_only_in_unloaded_libraries(err))
                std::printf("a close %d ms in: the sanitizer counted leaks of an unloaded system library\n", delay);
            else EXPECT_EQ(status->code, 0) << err;
            ++ended;
        } else {
            (void)run.child.terminate();
            (void)run.child.wait();
        }
    }
    EXPECT_EQ(ended, static_cast<int>(std::size(delays_ms)));
}

TEST(Startup, ALockLeftByAKilledProgramNeverBlocksTheNextStart) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test starts Xvfb)";
    TempDir home;
    auto first = start_windowed(home, "first");
    ASSERT_TRUE(window_shows(first)) << testing_support::read_text(first.err);
    ASSERT_TRUE(first.child.terminate());  // SIGKILL: nothing is cleaned up
    (void)first.child.wait();
    // The file outlives its owner, so the next start has to go by whether the lock is held, not by
    // whether the file exists.
    ASSERT_TRUE(std::filesystem::exists(home / "run/vandry/instance.lock"));

    auto next = start_windowed(home, "next");
    EXPECT_TRUE(window_shows(next)) << "the next start did not open its window: "
                                    << testing_support::read_text(next.err);
    // ...and it is the one a later start now finds.
    auto later = run_headless(home, {});
    // Status 0 shows a hand-over; with no copy to find, a run without a display ends with 1.
    EXPECT_EQ(later.code, 0);
    EXPECT_EQ(later.err, "Vandry is already running; brought its window forward\n");
    (void)next.child.terminate();
    (void)next.child.wait();
}

// A copy that holds the lock but never answers is not taken for a free place: the start ends
// without touching anything rather than run beside it.
TEST(Startup, AHolderThatDoesNotAnswerIsNotRunBeside) {
    TempDir home;
    std::filesystem::create_directories(home / "run/vandry");
    std::filesystem::permissions(home / "run/vandry", std::filesystem::perms::owner_all);
    // Bait: a start that went on would import this disk and create the profiles folder, which the
    // last check looks for.
    write_text(home / "Vandry/corvane-host.qcow2", "");
    auto held = platform::InstanceLock::try_take(home / "run/vandry");
    ASSERT_TRUE(held && *held);
    auto r = run_headless(home, {});
    EXPECT_EQ(r.code, 1);
    // A position of 0 means the text is at the very start; what follows the bracket is left open.
    EXPECT_EQ(r.err.find("Vandry is already running but does not answer ("), 0u) << r.err;
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << "it went on to open a window";
    EXPECT_FALSE(std::filesystem::exists(home / "Vandry/profiles")) << "it imported the legacy machine";
}

}  // namespace
