// The SPICE password while a machine starts and its console opens: every file that ever holds it
// is closed to other accounts from the moment it exists, in a folder closed to them too, and the
// password shows in no process's arguments, no log and no message.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "machine_support.hpp"
#include "platform/dir_watch.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process_table.hpp"
#include "tasks/runtime.hpp"
#include "support/support.hpp"
#include "machines/console.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "reliability_support.hpp"
#include "vm_profile/locations.hpp"
#include "vm_qmp/operations.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Mode 0600 passes, while 0640 fails on the group's read bit. A path that cannot be examined
// counts as open, and a symbolic link is judged by its own mode, not its target's.
bool closed_to_others(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && (st.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

// Watches the runtime folder from its creation on, reading every file the moment it changes.
struct Observer {
    // One state of one file. The defaulted ordering lets the set drop exact repeats, while a
    // change of content or of either flag is kept as a new entry.
    struct Sight {
        fs::path file;
        std::string content;
        bool file_closed, folder_closed;
        auto operator<=>(const Sight&) const = default;
    };
    // Guards the three sets while the threads run. The test reads them without it, but only after
    // finish() has joined both threads.
    std::mutex m;
    std::set<Sight> sights;
    std::set<std::string> args_seen;
    std::set<std::string> tickets;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    void look(const fs::path& dir) {
        std::error_code ec;
        bool folder_closed = closed_to_others(dir);
        for (auto& e : fs::directory_iterator(dir, ec)) {
            if (!e.is_regular_file(ec)) continue;
            // The mode is taken before and after the read, and both must be closed: a file that
            // starts open and is tightened a moment later is still recorded as open.
            bool before = closed_to_others(e.path());
            auto content = platform::read_file(e.path());
            if (!content) continue;  // gone again
            std::lock_guard lock(m);
            sights.insert({e.path(), *content, before && closed_to_others(e.path()), folder_closed});
        }
    }

    // Starts two threads, one for the folder and the password in shared state, one for the
    // arguments of running processes. Call it before the machine starts, or the first moments of
    // the files are missed.
    void start(const fs::path& dir, const std::string& machine) {
        threads.emplace_back([this, dir, machine] {
            std::optional<platform::DirWatch> watch;
            while (!stop) {
                // The state holds one password at a time, so it is polled on every round; the set
                // keeps each distinct value once.
                if (auto t = machines::shared_for(machine).spice_ticket.get()) {
                    std::lock_guard lock(m);
                    tickets.insert(*t);
                }
                // The folder may not exist yet, so the watch is set up on the first round that
                // finds it.
                if (!watch && fs::exists(dir)) watch.emplace(dir);
                // A watch that is not valid cannot report changes, so the folder is then read on
                // every round.
                if (watch && (!watch->valid() || watch->changed())) look(dir);
                std::this_thread::sleep_for(200us);
            }
        });
        threads.emplace_back([this] {
            platform::ProcessTable table;
            while (!stop) {
                table.refresh_all();
                std::lock_guard lock(m);
                // Arguments are stored one by one, without their process, since the test only asks
                // whether a password is in one of them.
                for (auto& [pid, p] : table.all()) args_seen.insert(p.args.begin(), p.args.end());
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    // May run twice, once from the test and once from the destructor, as joined threads are
    // skipped. The destructor's call matters when an ASSERT leaves the test early: destroying a
    // thread that is still joinable ends the program.
    void finish() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    ~Observer() { finish(); }
};

// With no passwords collected this is false for every text, so the test must first establish that
// it has them.
bool holds_ticket(const std::string& text, const std::set<std::string>& tickets) {
    for (auto& t : tickets)
        if (text.find(t) != std::string::npos) return true;
    return false;
}

TEST(Secrets, TicketNeverReadableByOthersNorInArgumentsLogsOrMessages) {
    if (!platform::env("DISPLAY")) GTEST_SKIP() << "needs a display for the viewer (scripts/test provides one)";
    testing_support::ensure_runtime();
    testing_support::TempHome home;
    reliability::ForgetMachines forget{{"secret"}};
    auto p = machine_testing::make_profile("secret", home.home() / "secret.qcow2");
    auto dir = vm_profile::qmp_runtime_dir();
    Observer seen;
    seen.start(dir, "secret");

    machines::start(p);
    auto started = machine_testing::finished_job("secret", "Start VM", 30s);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->result, "secret is running");
    // A console opened once the monitor is up gives QEMU a fresh password of its own.
    auto socket = *vm_profile::qmp_socket_path("secret");
    ASSERT_TRUE(testing_support::eventually([&] { return tasks::block_on(vm_qmp::is_reachable(socket)); }, 10s));
    auto opened = tasks::block_on(machines::open_or_reopen_viewer(p));
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Both password files are deleted 10 seconds after use; watch until then.
    std::this_thread::sleep_for(11s);
    seen.finish();

    // The set holds distinct values, so 2 also proves that the console did not reuse the first
    // password. It is an ASSERT because the checks below would pass emptily without passwords.
    ASSERT_EQ(seen.tickets.size(), 2u) << "a start and a console each mint their own password";
    std::set<std::string> bearing;
    for (auto& s : seen.sights) {
        if (!holds_ticket(s.content, seen.tickets)) continue;
        bearing.insert(s.file.filename().string());
        EXPECT_TRUE(s.file_closed) << s.file << " was readable by other accounts";
        EXPECT_TRUE(s.folder_closed) << s.file << " lay in a folder open to other accounts";
    }
    // Equality works both ways: both files were caught while they held a password, and no third
    // file ever did.
    EXPECT_EQ(bearing, (std::set<std::string>{"vandry-spice-secret-secret.txt", "vandry-secret.vv"}))
        << "the observer did not see both password files, so it proved nothing";
    // Stricter than the loop above: every file seen must be closed, whether or not it held a
    // password.
    for (auto& s : seen.sights) EXPECT_TRUE(s.file_closed) << s.file << " was open to other accounts";
    // The monitor socket takes QEMU's own mode; the folder around it is what keeps others out.
    EXPECT_TRUE(closed_to_others(dir));
    // The files still present after the wait must be closed too, and none may hold a password any
    // longer.
    for (auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        EXPECT_TRUE(closed_to_others(e.path())) << e.path();
        EXPECT_FALSE(holds_ticket(testing_support::read_text(e.path()), seen.tickets)) << e.path();
    }
    for (auto& a : seen.args_seen) EXPECT_FALSE(holds_ticket(a, seen.tickets)) << "an argument list holds it: " << a;
    // The disk argument may begin with the path or with "file="; seeing either one shows that the
    // scan caught QEMU, so the check of the arguments means something.
    EXPECT_GT(seen.args_seen.count(p.qcow2_path.string() + ",if=virtio,format=qcow2") +
                  seen.args_seen.count("file=" + p.qcow2_path.string() + ",if=virtio,format=qcow2"),
              0u)
        << "the process scan never saw the machine's QEMU";
    for (auto& j : jobs::snapshot()) EXPECT_FALSE(holds_ticket(j.result, seen.tickets)) << j.description;
    EXPECT_FALSE(holds_ticket(machines::current_status("secret").message, seen.tickets));
    EXPECT_FALSE(holds_ticket(testing_support::read_text(vm_profile::qemu_stderr_log_path("secret")), seen.tickets));
}

}  // namespace
