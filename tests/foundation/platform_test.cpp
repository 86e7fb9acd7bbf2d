/*
 * Exercises the platform layer against the real system: child processes and the process table,
 * private files and folders, locks, messages between instances, file copies and the file dialog.
 * Child processes are mostly a helper program that is told through FAKE_ variables what to print,
 * how to exit and how long to sleep; shell scripts stand in where that is not enough. Files live
 * in temporary folders made per test. The umask, the lock-down fault and the copy observer belong
 * to the whole process, so a test that changes one puts it back, through a guard or by hand,
 * before later code depends on it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include "platform/accel.hpp"
#include "platform/copy.hpp"
#include "platform/file_dialog.hpp"
#include "platform/file_lock.hpp"
#include "platform/new_file.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/random.hpp"
#include "platform/secure_files.hpp"
#include "platform/single_instance.hpp"
#include "support/support.hpp"

namespace {

using testing_support::helper_program;

// Builds a command for the helper program without starting it, so the caller chooses between
// run_capture, which waits for the end, and spawn, which returns a handle.
platform::Command helper(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args = {}) {
    platform::Command c;
    c.program = helper_program();
    c.args = std::move(args);
    c.env_set = std::move(env);
    return c;
}

// The test run pins the accelerator (VANDRY_ACCEL=tcg from CTest); a named one wins over the
// host's /dev/kvm and anything else is ignored. No task runs in this test while it sets the variable.
TEST(Accelerator, ChosenByTheEnvironmentOrTheHost) {
    EXPECT_EQ(platform::qemu_accelerator(), "tcg") << "CTest sets VANDRY_ACCEL=tcg for every test";
    // Opening the device for reading and writing tests more than its presence: the node can exist
    // while this user has no right to it. The expected values below follow from the same test.
    const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    const bool kvm = fd >= 0;
    if (fd >= 0) ::close(fd);
    // A named "kvm" is expected even on a host where the device cannot be opened. "whpx", an empty
    // value and an unset variable all fall back to what the host offers: kvm if the device opened,
    // tcg if not.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"kvm", "kvm"}, {"tcg", "tcg"}, {"whpx", kvm ? "kvm" : "tcg"}, {"", kvm ? "kvm" : "tcg"},
        {std::nullopt, kvm ? "kvm" : "tcg"}};
    for (const auto& [value, expected] : cases) {
        testing_support::EnvGuard accel("VANDRY_ACCEL", value);
        EXPECT_EQ(platform::qemu_accelerator(), expected) << value.value_or("(unset)");
    }
}

// Two levels of result: ok() says that the program could be run and its output collected, while
// the exit code is data. A program that ends with 3 is therefore an ok result whose status is no
// success.
TEST(Process, CapturesOutputExitCodeAndEnvironment) {
    auto out = platform::run_capture(helper({{"FAKE_STDOUT", "hello"}, {"FAKE_STDERR", "oops"}, {"FAKE_EXIT", "3"}}));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "hello");
    EXPECT_EQ(out->err, "oops");
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->status.success());
}

// A variable set this way is visible to the program's own getenv but is held back from its
// children, unless the command names it itself.
TEST(Process, OwnEnvironmentIsNotInheritedUnlessGivenExplicitly) {
    platform::set_own_environment("VANDRY_OWN_PROBE", "ours");
    EXPECT_STREQ(std::getenv("VANDRY_OWN_PROBE"), "ours");
    platform::Command c;
    c.program = "/bin/sh";
    // The form without a colon prints "unset" only if the variable is absent. Had it been passed
    // on as an empty string, the output would be empty and the check would fail.
    c.args = {"-c", R"(printf %s "${VANDRY_OWN_PROBE-unset}")"};
    auto out = platform::run_capture(c);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "unset");
    c.env_set = {{"VANDRY_OWN_PROBE", "given"}};
    out = platform::run_capture(c);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "given");
}

TEST(Process, PassesArgumentsUnchanged) {
    testing_support::TempDir dir;
    auto rec = dir / "args";
    // Each of these would be changed by a join into one command line or by a careless split: a
    // space, an empty argument, both kinds of quote, a comma with an equals sign, and letters
    // outside ASCII.
    std::vector<std::string> args = {"a b", "", "quote'\"", "comma,format=raw", "ünï"};
    auto out = platform::run_capture(helper({{"FAKE_RECORD", rec.string()}}, args));
    ASSERT_TRUE(out.ok());
    std::string expected;
    // The helper records one argument per line and closes with "--". The empty argument thus shows
    // up as an empty line, and a lost one would shift the whole text.
    for (auto& a : args) expected += a + "\n";
    EXPECT_EQ(testing_support::read_text(rec), expected + "--\n");
}

TEST(Process, MissingProgramIsAnOrdinaryFailure) {
    platform::Command c;
    c.program = "/nonexistent/tool";
    // The failure must come back from spawn itself. A child that starts and then dies because the
    // program is missing would look like a success here.
    auto child = platform::spawn(c);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

TEST(Process, DroppingTheHandleKillsUnlessReleased) {
    platform::Pid killed_pid, kept_pid;
    {
        // A minute of sleep is far longer than the test takes, so if the process is gone
        // afterwards, it did not end by itself.
        auto child = platform::spawn(helper({{"FAKE_SLEEP_MS", "60000"}}));
        ASSERT_TRUE(child.ok());
        killed_pid = child->id();
        // Two answers in one: ok() says the question could be asked, and the empty value inside
        // says the child has not ended yet.
        auto still = child->try_wait();
        ASSERT_TRUE(still.ok());
        EXPECT_FALSE(*still) << "still running";
    }
    platform::ProcessTable table;
    // Asked directly after the handle's scope ends, without polling, so the destructor must have
    // finished its work by the time it returns.
    EXPECT_FALSE(table.refresh_one(killed_pid));
    {
        auto child = platform::spawn(helper({{"FAKE_SLEEP_MS", "60000"}}));
        ASSERT_TRUE(child.ok());
        kept_pid = child->id();
        // From here the handle no longer ends the process, so the test has to kill it itself below
        // or it would sleep on after the run.
        child->release();
    }
    EXPECT_TRUE(table.refresh_one(kept_pid));
    EXPECT_TRUE(platform::kill_process(kept_pid));
}

TEST(ProcessTable, SeesExecutableArgumentsStartTimeAndMemory) {
    auto child = platform::spawn(helper({{"FAKE_SLEEP_MS", "10000"}}, {"-drive", "file=/x.qcow2"}));
    ASSERT_TRUE(child.ok());
    platform::ProcessTable table;
    // The fork briefly shows the parent's image; the executable settles once exec has happened, and
    // the new image has resident pages a moment after that.
    ASSERT_TRUE(testing_support::eventually(
        [&] {
            table.refresh_all();
            auto* p = table.find(child->id());
            return p && p->exe && *p->exe == helper_program() && p->rss_bytes > 0;
        },
        std::chrono::seconds(5)));
    // The table has not been refreshed since the condition above held, so this finds the same row
    // that met it and cannot be null.
    const auto* p = table.find(child->id());
    // The program's own path comes first, as in argv, so code that looks for options has to start
    // after it.
    EXPECT_EQ(p->args, (std::vector<std::string>{helper_program().string(), "-drive", "file=/x.qcow2"}));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Allows five seconds either way. A start time counted from boot, or given in other units than
    // seconds, would miss by far more.
    EXPECT_LE(std::abs(p->start_time_unix - now), 5);
    EXPECT_GT(p->rss_bytes, 0u);
    EXPECT_GT(platform::host_memory().total_bytes, platform::host_memory().available_bytes);
}

TEST(ProcessTable, ScanFindsEveryProcessOfAProgramAlsoOneThatStartsItLater) {
    // A shell that runs the helper only when told: scans before that see the shell.
    platform::Command c;
    c.program = "/bin/sh";
    // With sh -c, the first word after the script becomes $0 and the rest "$@", so the shell
    // replaces itself with the helper and passes it "--scan-probe". exec keeps the process id,
    // which is why one id is first the shell and later the helper.
    c.args = {"-c", "read go; exec \"$0\" \"$@\"", helper_program().string(), "--scan-probe"};
    c.env_set = {{"FAKE_SLEEP_MS", "10000"}};
    // The pipe keeps the shell waiting in read until the test writes a line to it.
    c.in = platform::Stdio::pipe();
    auto late = platform::spawn(c);
    ASSERT_TRUE(late.ok()) << late.error();
    auto early = platform::spawn(helper({{"FAKE_SLEEP_MS", "10000"}}));
    ASSERT_TRUE(early.ok()) << early.error();
    auto pids = [] {
        std::vector<platform::Pid> out;
        for (const auto& p : platform::processes_of(helper_program())) out.push_back(p.pid);
        return out;
    };
    auto has = [](const std::vector<platform::Pid>& v, platform::Pid p) { return std::find(v.begin(), v.end(), p) != v.end(); };
    // Finding the early helper first proves that scans work, so the absence of the late one below
    // means something.
    ASSERT_TRUE(testing_support::eventually([&] { return has(pids(), early->id()); }, std::chrono::seconds(5)));
    // Scans twice while the id still belongs to the shell. A scan that settled on its first answer
    // for an id would then miss the helper that takes over the same id.
    for (int scan = 0; scan < 2; ++scan) EXPECT_FALSE(has(pids(), late->id())) << "still the shell";
    auto in = late->take_stdin();
    // The newline matters: read returns successfully once it has a whole line.
    ASSERT_TRUE(in && in->write_all("go\n").ok());
    ASSERT_TRUE(testing_support::eventually([&] { return has(pids(), late->id()); }, std::chrono::seconds(5)));
    auto found = platform::processes_of(helper_program());
    auto it = std::find_if(found.begin(), found.end(), [&](const auto& p) { return p.pid == late->id(); });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->args, (std::vector<std::string>{helper_program().string(), "--scan-probe"}));
    EXPECT_TRUE(platform::processes_of("/no/such/program").empty());
}

TEST(ProcessTable, CpuUseOfABusyProcess) {
    auto busy = platform::spawn([] {
        platform::Command c;
        c.program = "/bin/sh";
        c.args = {"-c", "while :; do :; done"};
        return c;
    }());
    ASSERT_TRUE(busy.ok());
    platform::ProcessTable table;
    // CPU use is a difference between two readings. The first refresh gives the starting point,
    // the second, a second later, the share used in between.
    table.refresh_all();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    table.refresh_all();
    auto* p = table.find(busy->id());
    ASSERT_TRUE(p);
    // One busy thread: near 100 % on an idle host, less on a loaded one; a unit mistake (ticks for
    // seconds, a fraction for a percentage) would be off by ten times or more.
    EXPECT_GT(p->cpu_percent, 10.0f);
    // One thread can use about 100, and the margin above it allows for inexact timing.
    EXPECT_LT(p->cpu_percent, 130.0f);
}

TEST(SecureFiles, PrivateFileIsClosedToOthersAndReplacesAPlantedLink) {
    testing_support::TempDir dir;
    auto target = dir / "victim";
    testing_support::write_text(target, "keep");
    auto secret = dir / "secret";
    // The link stands where the private file is to go. A plain open and write would follow it,
    // overwrite the victim and leave the secret there.
    std::filesystem::create_symlink(target, secret);
    ASSERT_TRUE(platform::write_private_file(secret, "s3cret").ok());
    EXPECT_EQ(testing_support::read_text(target), "keep") << "the link was not followed";
    EXPECT_FALSE(std::filesystem::is_symlink(secret));
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(platform::lock_down_file(secret).ok());
}

TEST(SecureFiles, LockDownTightensAFolderAndTheFaultSeamFails) {
    testing_support::TempDir dir;
    auto sub = dir / "qmp";
    ASSERT_TRUE(platform::create_dir_all(sub).ok());
    // Opens the folder to everyone first, so that the 0700 found below must come from the
    // lock-down.
    std::filesystem::permissions(sub, std::filesystem::perms::all);
    ASSERT_TRUE(platform::lock_down_dir(sub).ok());
    struct stat st {};
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    platform::testing::set_lock_down_fault(platform::LockDown{platform::LockDown::Kind::Refused, "denied"});
    auto refused = platform::lock_down_dir(sub);
    // Cleared before the last check, which needs the real answer: a path that does not exist gives
    // CouldNotRun, a different kind from a refusal.
    platform::testing::set_lock_down_fault(std::nullopt);
    EXPECT_EQ(refused.kind, platform::LockDown::Kind::Refused);
    EXPECT_EQ(refused.message, "denied");
    EXPECT_EQ(platform::lock_down_file(dir / "missing").kind, platform::LockDown::Kind::CouldNotRun);
}

// Privacy comes from the creation itself: with no lock-down run afterwards (the seam reports one
// done without touching anything) and a umask that takes nothing away, every folder made is 0700.
TEST(SecureFiles, PrivateFolderIsClosedFromItsFirstMomentAndAnOldOneIsStillChecked) {
    testing_support::TempDir dir;
    auto qmp = dir / "run/vandry/qmp";
    // The umask and the fault are both put back before the first ASSERT, since a failed ASSERT
    // leaves the test at once and later tests would inherit them.
    mode_t old_mask = ::umask(0);
    platform::testing::set_lock_down_fault(platform::LockDown{});
    auto made = platform::create_private_dir(qmp);
    platform::testing::set_lock_down_fault(std::nullopt);
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error();
    // The outer result says whether the folder could be made, the inner one how its lock-down
    // went. Callers have to look at both: the link and the foreign folder below give an outer
    // success with an inner failure.
    EXPECT_TRUE(made->ok()) << made->message;
    // The parents made on the way are checked too, not just the last folder.
    for (const auto& p : {dir / "run", dir / "run/vandry", qmp}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }

    // A folder that was there already is locked down as before, a link in its place is refused.
    std::filesystem::permissions(qmp, std::filesystem::perms::all);
    auto again = platform::create_private_dir(qmp);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->ok()) << again->message;
    struct stat st {};
    ASSERT_EQ(::stat(qmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, dir / "linked");
    auto linked = platform::create_private_dir(dir / "linked");
    ASSERT_TRUE(linked.ok()) << linked.error();
    EXPECT_FALSE(linked->ok());
    EXPECT_EQ(linked->kind, platform::LockDown::Kind::CouldNotRun);
    // The superuser could change the mode of a foreign folder without trouble, so this refusal
    // must come from looking at the owner.
    if (::chown(qmp.c_str(), 4242, 4242) == 0) {  // only the superuser can hand a folder to another account
        auto theirs = platform::create_private_dir(qmp);
        ASSERT_TRUE(theirs.ok()) << theirs.error();
        EXPECT_EQ(theirs->kind, platform::LockDown::Kind::Refused) << theirs->message;
    }

    // What cannot be created is the system's message.
    testing_support::write_text(dir / "file", "x");
    // A plain file stands where a parent folder is needed, so creation itself fails, and this time
    // the outer result carries the error.
    auto blocked = platform::create_private_dir(dir / "file/sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
}

TEST(FileLock, ReadHoldMakesTheImageUnavailableForExclusiveUse) {
    testing_support::TempDir dir;
    auto image = dir / "disk.img";
    testing_support::write_text(image, "data");
    // Shows that the image is free to begin with; the same question is asked during the hold and
    // after its scope has ended.
    EXPECT_TRUE(platform::can_open_exclusively(image));
    {
        auto hold = platform::ReadHold::acquire(image);
        ASSERT_TRUE(hold.ok());
        EXPECT_FALSE(platform::can_open_exclusively(image));
    }
    EXPECT_TRUE(platform::can_open_exclusively(image));
    EXPECT_FALSE(platform::can_open_exclusively(dir / "missing"));
}

// The lock is a local, so a successful probe gives it up again on return and does not disturb the
// next one. An error and an empty value, which means somebody else holds the lock, both count as
// not free.
bool free_to_take(const std::filesystem::path& dir) {
    auto lock = platform::InstanceLock::try_take(dir);
    return lock && *lock;
}

// A machine started while the program holds the lock outlives the program: it must not keep the
// lock with it.
TEST(InstanceLock, HeldOnceAndNotKeptByAChild) {
    testing_support::TempDir dir;
    auto held = platform::InstanceLock::try_take(dir.path());
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(*held);
    // A second attempt within the same process must fail as well, so the lock may not be one that
    // a process can simply take again.
    EXPECT_FALSE(free_to_take(dir.path())) << "taken twice";
    auto child = platform::spawn(helper({{"FAKE_SLEEP_MS", "20000"}}));
    ASSERT_TRUE(child) << child.error();
    // The child is still asleep at this point. Had it inherited the open lock, giving up ours
    // would not free it, and the probe below would fail.
    held->reset();
    EXPECT_TRUE(free_to_take(dir.path())) << "the child kept the lock";
}

TEST(InstanceInbox, OnlyWellFormedRequestsAreTakenAndAnswered) {
    testing_support::TempDir dir, other;
    // Something already stands at the socket's name, as after a crash, and open has to get past
    // it.
    testing_support::write_text(dir / "instance.sock", "left by a killed holder");
    auto inbox = platform::InstanceInbox::open(dir.path());
    ASSERT_TRUE(inbox) << inbox.error();
    std::vector<std::string> got;
    // The holder's answer goes back whole, on one line, however long or broken it is.
    auto answer = [](const std::string& line) {
        return line == "show" ? std::string("ok") : "no " + std::string(3000, 'y') + "\nz";
    };
    // The inbox is served on a thread of its own because send_to_instance waits for the answer.
    // The list it fills is read only after the join, so it needs no lock.
    std::thread reader([&] {
        while (auto line = inbox->next(16, answer)) got.push_back(*line);
    });
    auto refused = platform::send_to_instance(dir.path(), "start web\n", std::chrono::seconds(2));
    ASSERT_TRUE(refused) << refused.error();
    // The answer is cut to MAX_ANSWER bytes in all: three for "no " and the rest y. The line break
    // and the z behind it never arrive.
    EXPECT_EQ(*refused, "no " + std::string(platform::MAX_ANSWER - 3, 'y'));
    // Forty characters exceed the limit of 16 given to next, so the sender gets no answer and the
    // line does not appear in the list either.
    EXPECT_FALSE(platform::send_to_instance(dir.path(), std::string(40, 'x') + "\n", std::chrono::seconds(2)))
        << "an overlong line";
    auto shown = platform::send_to_instance(dir.path(), "show\n", std::chrono::seconds(2));
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, "ok");
    EXPECT_FALSE(platform::send_to_instance(other.path(), "show\n", std::chrono::seconds(2)));
    // Closing makes next return nothing, which ends the reader's loop. Without it the join would
    // wait forever.
    inbox->close();
    reader.join();
    EXPECT_EQ(got, (std::vector<std::string>{"start web", "show"}));
}

TEST(Random, BelowCoversTheWholeRangeOnly) {
    std::array<int, 62> counts{};
    // 12400 draws over 62 values give about 200 each, with a spread of about 14. The limit of 100
    // lies some seven spreads below, so a fair generator practically never fails here.
    for (int i = 0; i < 62 * 200; ++i) {
        auto v = platform::random_below(62);
        // Has to be an ASSERT, because the value is used as an index into 62 counters straight
        // after.
        ASSERT_LT(v, 62u);
        ++counts[v];
    }
    for (int c : counts) EXPECT_GT(c, 100) << "each value turns up about 200 times";
}

// Reads the mode of the name itself, not of a link's target, and includes the set-id and sticky
// bits. If the lookup fails, the check is recorded and the result is 0.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sorted because a directory is listed in no fixed order. Hidden names are included, so a
// forgotten temporary file shows up in the comparisons.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// umask returns the value it replaces, so the constructor sets and remembers in one step. The
// destructor restores it even when a failed ASSERT leaves the test early.
struct UmaskGuard {
    mode_t old;
    explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old); }
};

// Installs a function that runs while a copy is under way and removes it at the end of the scope.
// The functions refer to local variables, so declare the observer after them: it is then destroyed
// first.
struct CopyObserver {
    explicit CopyObserver(std::function<void()> f) { platform::testing::set_copy_observer(std::move(f)); }
    ~CopyObserver() { platform::testing::set_copy_observer({}); }
};

TEST(NewFile, IsOwnerOnlyWhateverTheUmaskAndNeverTakesAName) {
    testing_support::TempDir dir;
    // The last mask would take even the owner's write bit: 0600 under 0277 leaves 0400. The mode
    // therefore cannot be left to the creating call alone.
    for (mode_t mask : {0000, 0022, 0277}) {
        UmaskGuard umask(mask);
        auto file = dir / ("new-" + std::to_string(mask));
        ASSERT_TRUE(platform::create_new_file(file).ok());
        EXPECT_EQ(mode_of(file), 0600u) << "umask " << std::oct << mask;
    }
    testing_support::write_text(dir / "taken", "keep");
    // A link to nowhere looks absent to a check that follows links, yet its name is taken. Both
    // creation and name_taken must see it.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"taken", "dangling"}) {
        auto again = platform::create_new_file(dir / name);
        ASSERT_FALSE(again.ok()) << name;
        EXPECT_EQ(again.error(), "File exists (os error 17)");
        EXPECT_TRUE(platform::name_taken(dir / name));
    }
    EXPECT_EQ(testing_support::read_text(dir / "taken"), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << "the link was followed";
    EXPECT_FALSE(platform::name_taken(dir / "nowhere"));
}

// Under a umask that opens new files to everyone, and from a source that is open to everyone, the
// data is never readable by others while it is copied; only the finished plain copy takes the
// source's bits, a copy onto a claim stays owner-only.
TEST(Copy, TemporaryFileIsOwnerOnlyWhileItFills) {
    testing_support::TempDir dir;
    auto from = dir / "disk.qcow2";
    testing_support::write_text(from, std::string(3 << 20, 'q'));
    std::filesystem::permissions(from, std::filesystem::perms(0644));
    UmaskGuard umask(0);
    std::vector<std::pair<std::string, unsigned>> during;
    // Each call notes every name in the folder with its mode at that moment, so the state during
    // the copy can be judged after it is over.
    CopyObserver look([&] {
        for (const auto& name : names_in(dir.path())) during.emplace_back(name, mode_of(dir / name));
    });
    ASSERT_TRUE(platform::copy_file_sparse(from, dir / "plain.qcow2").ok());
    EXPECT_EQ(mode_of(dir / "plain.qcow2"), 0644u);
    ASSERT_TRUE(platform::create_new_file(dir / "claimed.qcow2").ok());
    ASSERT_TRUE(platform::copy_file_onto_claim(from, dir / "claimed.qcow2").ok());
    EXPECT_EQ(mode_of(dir / "claimed.qcow2"), 0600u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(testing_support::read_text(dir / "claimed.qcow2") == testing_support::read_text(from));
    std::size_t temporaries = 0;
    for (const auto& [name, mode] : during) {
        if (!name.ends_with(".partial")) continue;
        ++temporaries;
        EXPECT_EQ(mode, 0600u) << name;
    }
    // One sighting per copy. This also guards the loop above, which would pass without checking
    // anything if the observer never ran or the temporary files had another ending.
    EXPECT_EQ(temporaries, 2u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"claimed.qcow2", "disk.qcow2", "plain.qcow2"}));
}

// A copy reports the bytes of data it moved out of the data the source holds (holes do not count)
// and stops where its callback says so, leaving nothing it wrote behind: no temporary file, no
// copy, and for a copy onto a claim not the claim either.
TEST(Copy, ReportsItsDataAndStopsWhenTold) {
    testing_support::TempDir dir;
    auto from = dir / "disk.qcow2";
    {
        // Seeking past the end before writing leaves holes, so the file is 201 MiB long but holds
        // 3 MiB of data.
        std::FILE* f = std::fopen(from.c_str(), "wb");
        ASSERT_TRUE(f);
        const std::string block(1 << 20, 'x');
        for (long at : {0L, 64L << 20, 200L << 20}) {  // three 1 MiB extents in a 201 MiB file
            std::fseek(f, at, SEEK_SET);
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
    constexpr std::uint64_t DATA = 3u << 20;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto record = [&](std::uint64_t done, std::uint64_t total) {
        reports.emplace_back(done, total);
        return true;
    };
    ASSERT_TRUE(platform::copy_file_sparse(from, dir / "copy.qcow2", record).ok());
    ASSERT_GE(reports.size(), 2u);
    // The first report comes before any data has moved and already knows the total; the last one
    // has both numbers equal. Progress shown from these never runs backwards.
    EXPECT_EQ(reports.front(), (std::pair<std::uint64_t, std::uint64_t>{0, DATA}));
    EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{DATA, DATA}));
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(std::filesystem::file_size(dir / "copy.qcow2"), std::filesystem::file_size(from));
    // Frees the name for the cancelled copies below, whose check expects the source to be alone in
    // the folder.
    std::filesystem::remove(dir / "copy.qcow2");

    for (int stop_at : {1, 2}) {  // before any data moves, and after some has
        int calls = 0;
        // Returning false stops the copy. With stop_at 1 the first call gives 1 < 1 and stops;
        // with 2 the first gives 1 < 2 and goes on, and the second stops.
        auto stop = [&](std::uint64_t, std::uint64_t) { return ++calls < stop_at; };
        auto plain = platform::copy_file_sparse(from, dir / "copy.qcow2", stop);
        ASSERT_FALSE(plain.ok()) << stop_at;
        EXPECT_TRUE(platform::is_cancelled_error(plain.error())) << plain.error();
        // The callback counts in this variable by reference, so it must start from zero again for
        // the second copy.
        calls = 0;
        ASSERT_TRUE(platform::create_new_file(dir / "claimed.qcow2").ok());
        auto claimed = platform::copy_file_onto_claim(from, dir / "claimed.qcow2", stop);
        ASSERT_FALSE(claimed.ok()) << stop_at;
        EXPECT_TRUE(platform::is_cancelled_error(claimed.error())) << claimed.error();
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"disk.qcow2"}) << stop_at;
    }
    EXPECT_FALSE(platform::is_cancelled_error("No space left on device (os error 28)"));
}

// A copy onto a claim replaces the claim and nothing else: a file put at the name while the copy
// runs is left as it is, the copy fails, and neither its temporary file nor anything of it stays.
TEST(Copy, OntoAClaimNeverReplacesAnythingElse) {
    // One thing that can happen to the claim during the copy. An empty error means that the copy
    // succeeds; the last field lists the names in the folder afterwards.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& claim)> meanwhile;
        std::string error;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"nothing", [](const std::filesystem::path&) {}, "", {"backup.qcow2", "disk.qcow2"}},
        {"a file renamed over the claim",
         [](const std::filesystem::path& claim) {
             // Renaming swaps in a different file under the same name, so checking that the name
             // still exists would not notice the change.
             testing_support::write_text(claim.parent_path() / "other", "somebody's file");
             std::filesystem::rename(claim.parent_path() / "other", claim);
         },
         "File exists (os error 17)",
         {"backup.qcow2", "disk.qcow2"}},
        {"a link in place of the claim",
         [](const std::filesystem::path& claim) {
             std::filesystem::remove(claim);
             std::filesystem::create_symlink(claim.parent_path() / "nowhere", claim);
         },
         "File exists (os error 17)",
         {"backup.qcow2", "disk.qcow2"}},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        auto from = dir / "disk.qcow2";
        auto claim = dir / "backup.qcow2";
        testing_support::write_text(from, std::string(1 << 20, 'd'));
        ASSERT_TRUE(platform::create_new_file(claim).ok());
        // Lives for one round, so the next case starts with its own meddling and the copy after
        // the loop runs undisturbed.
        CopyObserver meddle([&] { c.meanwhile(claim); });
        auto copied = platform::copy_file_onto_claim(from, claim);
        EXPECT_EQ(copied.ok() ? "" : copied.error(), c.error) << c.what;
        EXPECT_EQ(names_in(dir.path()), c.left) << c.what;
        if (c.error.empty()) {
            EXPECT_TRUE(testing_support::read_text(claim) == testing_support::read_text(from)) << c.what;
        } else if (std::filesystem::is_symlink(claim)) {
            // The target must still be missing, or the copy would have been written through the
            // link.
            EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << c.what;
        } else {
            EXPECT_TRUE(testing_support::read_text(claim) == "somebody's file") << c.what << ": replaced";
        }
    }
    // A claim that is not there, or not a plain file, is not the caller's to fill.
    testing_support::TempDir dir;
    testing_support::write_text(dir / "disk.qcow2", "d");
    // Failing is not enough: the name must not be created on the way either.
    auto missing = platform::copy_file_onto_claim(dir / "disk.qcow2", dir / "never-claimed.qcow2");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"disk.qcow2"});
}

// The dialog program stands in as a script: how a real one ends when cancelled, when it fails
// after pages of toolkit warnings, and when something outside kills it cannot be had on demand.
TEST(FileDialog, AnswerCancelFailureAndKillReadAsTheUserWouldSayThem) {
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    const auto zenity = dir.path() / "zenity";
    struct Case {
        const char* script;
        const char* expected;  // the path chosen, "" for a cancel, else the start of the error
    };
    std::string warnings;
    // Forty lines of noise go to standard error before each outcome, including the successful one,
    // so output there must not by itself count as a failure.
    for (int i = 0; i < 40; ++i) warnings += "echo '(zenity:1): Gtk-WARNING **: theme parsing error " + std::to_string(i) + "' >&2\n";
    const std::string long_last(300, 'x');
    const Case cases[] = {
        {"printf '/home/u/My ISOs/debian.iso\\n'", "/home/u/My ISOs/debian.iso"},
        {"exit 1", ""},
        {"kill -TERM $$", "the file dialog (zenity) was closed from outside (signal 15)"},
        {"echo 'cannot open display: :9' >&2; exit 5", "the file dialog (zenity) failed with exit code 5: cannot open display: :9"},
    };
    for (const auto& c : cases) {
        testing_support::write_text(zenity, std::string("#!/bin/sh\n") + warnings + c.script + "\n");
        fs::permissions(zenity, fs::perms::owner_all);
        auto got = platform::choose_file("Choose an ISO", {"ISO", "iso", {}}, {zenity, {}});
        // The expected text also tells which kind of outcome is due: an error starts with these
        // words, anything else is a path or a cancel.
        if (std::string_view(c.expected).starts_with("the file dialog")) {
            ASSERT_FALSE(got.ok()) << c.script;
            EXPECT_EQ(got.error(), c.expected) << "only the last line of the warnings counts";
        } else {
            ASSERT_TRUE(got.ok()) << c.script << ": " << got.error();
            // A cancel is a success without a value and becomes an empty path here. For a chosen
            // file the line break printed after the name has to be gone, while the space inside it
            // stays.
            EXPECT_EQ(got->value_or(""), fs::path(c.expected)) << c.script;
        }
    }
    testing_support::write_text(zenity, "#!/bin/sh\necho " + long_last + "é >&2\nexit 2\n");
    auto got = platform::choose_file("Choose an ISO", {"ISO", "iso", {}}, {zenity, {}});
    ASSERT_FALSE(got.ok());
    // The script's last line alone is over 300 bytes, so the whole message, with its opening
    // words, can stay below that only if the line is shortened.
    EXPECT_LT(got.error().size(), 300u) << "a line without end is cut";
    EXPECT_TRUE(got.error().ends_with("…")) << got.error();
}

// A file another program finished beside a claim takes the claim's name while the claim is still
// the empty file it was; anything else at the name stays, and so does the finished file.
TEST(Copy, FinishedFileMovesOntoAnEmptyClaimOnly) {
    // Here the function prepares what stands at the claim's name before the move, whereas in the
    // earlier claim test it interferes during a copy.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& claim)> claim;
        std::string error;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"the empty claim", [](const auto& c) { ASSERT_TRUE(platform::create_new_file(c).ok()); }, "", {"backup.qcow2"}},
        {"a file with something in it", [](const auto& c) { testing_support::write_text(c, "somebody's file"); },
         "File exists (os error 17)", {".backup.partial", "backup.qcow2"}},
        {"no claim", [](const auto&) {}, "File exists (os error 17)", {".backup.partial"}},
        {"a link to an empty file",
         [](const auto& c) {
             ASSERT_TRUE(platform::create_new_file(c.parent_path() / "empty").ok());
             std::filesystem::create_symlink(c.parent_path() / "empty", c);
         },
         "File exists (os error 17)", {".backup.partial", "backup.qcow2", "empty"}},
        {"a folder", [](const auto& c) { std::filesystem::create_directory(c); }, "File exists (os error 17)",
         {".backup.partial", "backup.qcow2"}},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        auto finished = dir / ".backup.partial";
        auto claim = dir / "backup.qcow2";
        testing_support::write_text(finished, std::string(1 << 20, 'b'));
        // Noted before the move, since a successful move takes the finished file's name away.
        const auto made = std::filesystem::status(finished);
        c.claim(claim);
        auto moved = platform::move_onto_claim(finished, claim);
        EXPECT_EQ(moved.ok() ? "" : moved.error(), c.error) << c.what;
        EXPECT_EQ(names_in(dir.path()), c.left) << c.what;
        if (c.error.empty()) {
            EXPECT_TRUE(testing_support::read_text(claim) == std::string(1 << 20, 'b')) << c.what;
            // The finished file keeps its own permissions and does not take on the claim's.
            EXPECT_EQ(std::filesystem::status(claim).permissions(), made.permissions()) << c.what;
        } else {
            EXPECT_TRUE(testing_support::read_text(finished) == std::string(1 << 20, 'b')) << c.what;
            // is_regular_file follows links, so the link to an empty file would pass it and needs
            // the second test. That leaves the row whose file had content.
            if (std::filesystem::is_regular_file(claim) && !std::filesystem::is_symlink(claim)) {
                EXPECT_EQ(testing_support::read_text(claim), "somebody's file") << c.what;
            }
        }
    }
}

}  // namespace
