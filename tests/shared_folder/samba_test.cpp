// The Linux airlock against a real Samba: a private smbd with its own configuration, state
// folders, password database and port under a temporary folder, never the machine's own. The
// program reaches it through VANDRY_SMB_CONF, which puts "-s CONF" in front of every `net`.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/runtime.hpp"
#include "shared_folder/posix/samba.hpp"
#include "shared_folder/shared_folder.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

const std::filesystem::path SMBD = "/usr/sbin/smbd";
const std::filesystem::path NET = "/usr/bin/net";
const std::filesystem::path SMBCLIENT = "/usr/bin/smbclient";
const std::filesystem::path SMBPASSWD = "/usr/bin/smbpasswd";

// Makes one connection attempt on the loopback address and drops it at once. start_server() calls
// it repeatedly, with a new socket each time, to learn when smbd is listening.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Runs a program to its end and returns its output and exit status. A program that cannot be
// started records a test failure and yields an empty Output, so callers still have to check the
// status themselves. A non-zero exit is not a failure here, because several tests expect one.
platform::Output run(const std::filesystem::path& program, std::vector<std::string> args, std::string input = {}) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.in = input.empty() ? platform::Stdio::null() : platform::Stdio::pipe();
    cmd.out = platform::Stdio::pipe();
    cmd.err = platform::Stdio::pipe();
    if (input.empty()) {
        auto got = platform::run_capture(cmd);
        EXPECT_TRUE(got.ok()) << got.error();
        return got ? *got : platform::Output{};
    }
    // Passwords travel on standard input, never on a command line that `ps` shows.
    auto child = platform::spawn(cmd);
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child) return {};
    // The input is written and the stream then replaced by an empty one before any output is read,
    // so this side no longer holds the pipe while it waits for the child.
    auto in = child->take_stdin();
    (void)in->write_all(input);
    *in = platform::WriteStream();
    platform::Output out;
    auto o = child->take_stdout();
    auto e = child->take_stderr();
    auto read_out = platform::read_all(*o);
    auto read_err = platform::read_all(*e);
    auto status = child->wait();
    if (read_out) out.out = *read_out;
    if (read_err) out.err = *read_err;
    if (status) out.status = *status;
    return out;
}

// Places the folders and the password database under root and binds smbd to the loopback address,
// which keeps it apart from an installed Samba. The usershares text is pasted unchanged into the
// [global] section, so it must consist of whole lines ending in a newline; otherwise its last
// setting would run into "load printers".
std::string config_text(const std::filesystem::path& root, int port, const std::string& usershares) {
    auto d = [&](const char* name) { return (root / name).string(); };
    return "[global]\n"
           "  server role = standalone server\n"
           "  netbios name = VANDRYTEST\n"
           "  smb ports = " + std::to_string(port) + "\n"
           "  interfaces = 127.0.0.1\n"
           "  bind interfaces only = yes\n"
           "  disable netbios = yes\n"
           "  lock directory = " + d("lock") + "\n"
           "  state directory = " + d("state") + "\n"
           "  cache directory = " + d("cache") + "\n"
           "  private dir = " + d("private") + "\n"
           "  pid directory = " + d("pid") + "\n"
           "  ncalrpc dir = " + d("ncalrpc") + "\n"
           "  log file = " + d("log") + "/log.%m\n"
           "  passdb backend = tdbsam:" + d("private") + "/passdb.tdb\n" + usershares +
           "  load printers = no\n"
           "  printing = bsd\n"
           "  printcap name = /dev/null\n"
           "  disable spoolss = yes\n";
}

// A private Samba: its configuration, its user-share folder, and (once started) its smbd.
// The status check names the problem, and open refuses with the same text before it makes
// anything.
void expect_status_and_open_refused(const std::string& text) {
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), text);
    auto got = tasks::block_on(shared_folder::open());
    // ASSERT leaves just this helper, not the test that called it. Callers therefore wrap the call
    // in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), text);
    // This holds only while nothing has created the shared folder yet, so the helper cannot be
    // used in a test after a successful open().
    EXPECT_FALSE(std::filesystem::exists(shared_folder::shared_dir()));
}

// Gives each test its own folder, port and configuration, and points the program at them through
// the environment. SetUp() prepares a configuration with working user shares but starts no server;
// tests that need a real client call start_server() first.
class Samba : public ::testing::Test {
protected:
    // Also called in the middle of a test to bring back the default configuration, so each step
    // must tolerate folders that exist already.
    void SetUp() override {
        testing_support::ensure_runtime();
        for (auto& p : {SMBD, NET, SMBCLIENT, SMBPASSWD})
            if (!std::filesystem::exists(p))
                GTEST_SKIP() << p << " is not installed (scripts/setup installs samba and smbclient)";
        for (auto* sub : {"lock", "state", "cache", "private", "pid", "ncalrpc", "log"})
            std::filesystem::create_directories(dir / sub);
        std::filesystem::create_directories(usershares());
        // Owner and group get full access, others none, and the sticky bit keeps members from
        // deleting each other's entries. It is the same mode, 1770, that the setup hints tell the
        // user to set.
        std::filesystem::permissions(usershares(), std::filesystem::perms(01770));
        // Guest shares are permitted in the configuration on purpose: when a guest is turned away
        // later, the share's own guest_ok=n is what refuses, not a global ban.
        write_config("  usershare path = " + usershares().string() + "\n  usershare max shares = 10\n"
                     "  usershare allow guests = yes\n");
    }
    // The time limit and the tool overrides live outside the fixture object. Clearing them here
    // covers tests that stop early at a failed ASSERT, which would otherwise pass their fake net
    // on to the next test.
    void TearDown() override {
        shared_folder::samba::testing::set_net_time_limit(std::nullopt);
        tools::set_override(tools::Tool::SambaNet, std::nullopt);
        tools::set_override(tools::Tool::SambaServer, std::nullopt);
    }

    std::filesystem::path conf() const { return dir / "smb.conf"; }
    std::filesystem::path usershares() const { return dir / "usershares"; }
    // Overwrites the file in place with the same port and folders. VANDRY_SMB_CONF stays valid,
    // and the next net run reads the new lines.
    void write_config(const std::string& usershare_lines) {
        write_text(conf(), config_text(dir.path(), port, usershare_lines));
    }

    // Starts smbd and gives the current account a Samba password.
    void start_server() {
        platform::Command cmd;
        cmd.program = SMBD;
        // In the foreground smbd stays a direct child of the test instead of detaching, so the
        // Child kept in the fixture stands for the real server.
        cmd.args = {"--foreground", "--no-process-group", "--debug-stdout", "-s", conf().string()};
        cmd.out = platform::Stdio::to_file(dir / "log" / "smbd.out");
        cmd.err = platform::Stdio::to_file(dir / "log" / "smbd.err");
        auto child = platform::spawn(cmd);
        ASSERT_TRUE(child.ok()) << child.error();
        server.emplace(std::move(*child));
        // A successful spawn does not mean the port is open yet, so it is polled for up to 20
        // seconds. On a timeout the server's own output goes into the failure message.
        ASSERT_TRUE(testing_support::eventually([&] { return accepts(port); }, std::chrono::seconds(20)))
            << "smbd did not listen: " << read_text(dir / "log" / "smbd.out");
        ASSERT_NO_FATAL_FAILURE(add_samba_user(platform::account_principal(), password, auth_file()));
    }
    void add_samba_user(const std::string& name, const std::string& pw, const std::filesystem::path& auth) {
        // With -s, smbpasswd reads the new password and its confirmation from standard input,
        // hence the same line twice. The name must belong to an existing system account, which is
        // why the tests use the current user and "daemon".
        auto added = run(SMBPASSWD, {"-c", conf().string(), "-a", "-s", name}, pw + "\n" + pw + "\n");
        ASSERT_TRUE(added.status.success()) << added.err;
        // smbclient reads the credentials from a file only this account can read.
        ASSERT_TRUE(platform::write_private_file(auth, "username = " + name + "\npassword = " + pw + "\n").ok());
    }
    std::filesystem::path auth_file() const { return dir / "auth"; }

    // Runs semicolon-separated smbclient commands in one session on the share, signed in with the
    // given credentials file. The -s option makes the client read the private configuration too.
    platform::Output client(const std::string& commands, const std::filesystem::path& auth) {
        return run(SMBCLIENT, {"-s", conf().string(), "-p", std::to_string(port), "-A", auth.string(),
                               "//127.0.0.1/corvane-share", "-c", commands});
    }
    platform::Output list_shares() {
        return run(SMBCLIENT, {"-s", conf().string(), "-p", std::to_string(port), "-A", auth_file().string(), "-L",
                               "127.0.0.1"});
    }
    // Asks the private Samba directly, bypassing the program under test, so the result is
    // independent evidence of what was published.
    platform::Output net(std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", conf().string()});
        return run(NET, std::move(args));
    }

    // Members are built in this order, and conf() depends on dir, so dir has to stay above
    // samba_conf and home. Both variables are set before SetUp() runs.
    TempDir dir;
    int port = testing_support::free_port();
    std::string password = "Pw-" + std::to_string(::getpid()) + "-airlock";
    // Stays empty in tests that never call start_server(); those get by with net and the
    // configuration file.
    std::optional<platform::Child> server;
    EnvGuard samba_conf{"VANDRY_SMB_CONF", conf().string()};
    // A data folder whose path has spaces, both kinds of quote and non-ASCII letters.
    EnvGuard home{"HOME", (dir / "Zo\xc3\xab O'Neil \"d\xc3\xa9j\xc3\xa0\" vu").string()};
};

// Follows the share through its whole life: closed, open, used in both directions, refused to
// others, closed again. The server must be running before the first client call.
TEST_F(Samba, OpenIsSeenByARealClientAndCloseWithdrawsIt) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), std::nullopt);

    auto opened = tasks::block_on(shared_folder::open());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, "Share is open");
    EXPECT_TRUE(tasks::block_on(shared_folder::is_open()));
    // The whole path reached Samba as one value; only the current account may use the share.
    const auto folder = shared_folder::shared_dir();
    // The SID prefix S-1-22-1- stands for a Unix user and is followed by the user id, so uid 1000
    // would give S-1-22-1-1000, and F grants full access. Comparing the whole text also shows that
    // no second entry was added to the list.
    EXPECT_EQ(net({"usershare", "info", "corvane-share"}).out,
              "[corvane-share]\npath=" + folder.string() + "\ncomment=Vandry shared folder\nusershare_acl=S-1-22-1-" +
                  std::to_string(::geteuid()) + ":F,\nguest_ok=n\n\n");
    // The mask drops special bits such as set-group-id, leaving mode 0700 to compare: no access
    // for group or others.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    EXPECT_NE(list_shares().out.find("corvane-share"), std::string::npos);
    // One file starts in the shared folder and one outside it, so the session proves both reading
    // from the share and writing to it.
    write_text(folder / "from-host.txt", "host says hi");
    write_text(dir / "up.txt", "guest says hi");
    auto session = client("lcd " + dir.path().string() + "; put up.txt from-guest.txt; get from-host.txt down.txt",
                          auth_file());
    ASSERT_TRUE(session.status.success()) << session.out << session.err;
    EXPECT_EQ(read_text(folder / "from-guest.txt"), "guest says hi");
    EXPECT_EQ(read_text(dir / "down.txt"), "host says hi");

    // Nobody else gets in: not another Samba account, not a guest.
    ASSERT_NO_FATAL_FAILURE(add_samba_user("daemon", "Other-pw-1", dir / "auth-other"));
    // This account has a valid Samba password, so signing in works and the refusal comes from the
    // share's access list. Access denied, rather than a logon failure, is what shows that.
    auto other = client("ls", dir / "auth-other");
    EXPECT_FALSE(other.status.success());
    EXPECT_NE(other.out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << other.out << other.err;
    // -N stops smbclient from asking for a password, which would otherwise wait for input.
    auto guest = run(SMBCLIENT, {"-s", conf().string(), "-p", std::to_string(port), "-N", "//127.0.0.1/corvane-share",
                                 "-c", "ls"});
    EXPECT_FALSE(guest.status.success()) << guest.out;

    auto closed = tasks::block_on(shared_folder::close());
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_EQ(*closed, "Share is closed");
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(list_shares().out.find("corvane-share"), std::string::npos);
    // The same credentials worked a moment ago. The expected error says that the share name is
    // unknown, so the share is gone and not merely forbidden.
    auto gone = client("ls", auth_file());
    EXPECT_FALSE(gone.status.success());
    EXPECT_NE((gone.out + gone.err).find("NT_STATUS_BAD_NETWORK_NAME"), std::string::npos) << gone.out << gone.err;
    EXPECT_EQ(read_text(folder / "from-guest.txt"), "guest says hi") << "closing leaves the files";
}

TEST_F(Samba, StatusFollowsTheShareMadeOrRemovedOutside) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto opened = tasks::block_on(shared_folder::open());
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Removes the share behind the program's back, so a status remembered from open() would now be
    // wrong.
    ASSERT_TRUE(net({"usershare", "delete", "corvane-share"}).status.success());
    // The first pass sees the share deleted outside and expects false, then opens it again. The
    // second pass therefore expects true, and its own open() runs while the share still exists.
    for (bool expected : {false, true}) {
        auto [tx, rx] = tasks::oneshot<bool>();
        tasks::block_on_void(shared_folder::report_share_status(std::move(tx)));
        std::optional<bool> got;
        // block_on_void() returns after the report has finished, so the answer must be there
        // already and no waiting is needed.
        ASSERT_EQ(rx.try_recv(got), tasks::Poll::Value);
        EXPECT_EQ(got, expected);
        // Opening again over a share of the same name replaces it.
        auto again = tasks::block_on(shared_folder::open());
        EXPECT_TRUE(again.ok()) << again.error();
    }
    auto closed = tasks::block_on(shared_folder::close());
    EXPECT_TRUE(closed.ok()) << closed.error();
    auto twice = tasks::block_on(shared_folder::close());
    EXPECT_TRUE(twice.ok()) << "closing a closed share is no failure: " << twice.error();
}

// Samba installed but user shares not set up: each gap is named with the command that closes it,
// and "Open" leaves no folder and no share behind.
TEST_F(Samba, SetupGapsAreNamedAndOpenChangesNothing) {
    const std::string missing = (dir / "no-usershares").string();
    const std::string c = conf().string();
    // Each case pairs the user-share lines with the full message expected. The cases break one
    // setting at a time: a limit of zero with a good folder, a folder that does not exist, and an
    // empty path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  usershare path = " + usershares().string() + "\n  usershare max shares = 0\n",
         "Samba user shares are turned off -- turn them on with: sudo sed -i '/^\\[global\\]/a usershare max shares = "
         "100' " + c},
        {"  usershare path = " + missing + "\n  usershare max shares = 10\n",
         "Samba's user-share folder " + missing + " does not exist -- create it with: sudo mkdir -p " + missing +
             " && sudo chgrp sambashare " + missing + " && sudo chmod 1770 " + missing},
        {"  usershare path =\n  usershare max shares = 10\n",
         "Samba has no user-share folder (\"usershare path\" is not set in " + c +
             ") -- set it with: sudo sed -i '/^\\[global\\]/a usershare path = /var/lib/samba/usershares' " + c +
             " && sudo mkdir -p /var/lib/samba/usershares && sudo chgrp sambashare /var/lib/samba/usershares && "
             "sudo chmod 1770 /var/lib/samba/usershares"},
    };
    // No server runs here; rewriting the file is enough, because the next check reads it afresh.
    for (auto& [lines, text] : cases) {
        write_config(lines);
        ASSERT_NO_FATAL_FAILURE(expect_status_and_open_refused(text));
        EXPECT_TRUE(std::filesystem::is_empty(usershares()));
    }
    // A user outside the user-share group: what net says then (it runs as root here).
    const std::string user = platform::account_principal();
    // The sample is passed straight to diagnose(), since root would not be refused by the folder's
    // permissions. Two lines from net become one hint naming the current account.
    EXPECT_EQ(shared_folder::samba::diagnose(
                  "net usershare: cannot open usershare directory /var/lib/samba/usershares. Error Permission denied\n"
                  "You do not have permission to create a usershare. Ask your administrator to grant you "
                  "permissions to create a share."),
              user + " may not publish Samba user shares -- allow it with: sudo usermod -aG sambashare " + user +
                  " (then log out and in again)");
    // Once set up again, nothing is missing any more.
    SetUp();
    // False with no problem text means properly set up but closed. In the cases above, false came
    // with a reason.
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), std::nullopt);
}

TEST_F(Samba, AFolderThatCannotBeLockedDownIsNotPublished) {
    platform::testing::set_lock_down_fault(platform::LockDown{platform::LockDown::Kind::Refused, "not yours"});
    auto got = tasks::block_on(shared_folder::open());
    // Cleared before the first ASSERT, because TearDown() does not reset this fault and an early
    // return would leave it active for later tests.
    platform::testing::set_lock_down_fault(std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "could not lock down the shared folder " + shared_folder::shared_dir().string() +
                               " -- refusing to publish it unprotected: not yours");
    // An empty folder shows that the lock-down comes before publishing: the failure left no share
    // definition behind.
    EXPECT_TRUE(std::filesystem::is_empty(usershares()));
}

TEST_F(Samba, WithoutSambaEveryOperationSaysWhatToInstall) {
    // One tool is missing at a time. The override is removed at the end of each pass, so the
    // second pass finds net and misses just the server.
    for (auto tool : {tools::Tool::SambaNet, tools::Tool::SambaServer}) {
        auto absent = dir / "bin" / "absent";
        tools::set_override(tool, absent);
        const std::string text =
            "Samba is not installed (" + absent.string() + " not found) -- install it with: sudo apt install samba";
        EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
        EXPECT_EQ(shared_folder::setup_problem(), text);
        // close() has to fail as well: without Samba it cannot confirm that the share is gone, so
        // it must not report success.
        for (auto* op : {&shared_folder::open, &shared_folder::close}) {
            auto got = tasks::block_on(op());
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), text);
        }
        EXPECT_FALSE(std::filesystem::exists(shared_folder::shared_dir()));
        tools::set_override(tool, std::nullopt);
    }
}

// The fake net records its arguments: each reaches it as one value, whatever the path holds.
TEST_F(Samba, EveryArgumentReachesNetAsOneValue) {
    tools::set_override(tools::Tool::SambaNet, testing_support::helper_program());
    EnvGuard rec("FAKE_RECORD", (dir / "record").string());
    auto got = tasks::block_on(shared_folder::open());
    ASSERT_FALSE(got.ok());
    // The fake net reports success but publishes nothing. open() looks again after adding and so
    // does not take the exit status as proof.
    EXPECT_EQ(got.error(), "share still not present after net usershare add");
    const std::string c = conf().string(), folder = shared_folder::shared_dir().string();
    const std::string uid = std::to_string(::geteuid());
    // The record holds one argument per line and "--" after each run. The folder's spaces and
    // quotes stay on a single line, whereas a path split by a shell would fill several. The order
    // is check, add, check again.
    EXPECT_EQ(read_text(dir / "record"),
              "-s\n" + c + "\nusershare\ninfo\ncorvane-share\n--\n"
              "-s\n" + c + "\nusershare\nadd\ncorvane-share\n" + folder + "\nVandry shared folder\nS-1-22-1-" + uid +
                  ":F\nguest_ok=n\n--\n"
              "-s\n" + c + "\nusershare\ninfo\ncorvane-share\n--\n");
}

// A net that fails or hangs: the closed state with a clear text, a stopped process, no hang.
TEST_F(Samba, AFailingOrHangingNetGivesAClearError) {
    tools::set_override(tools::Tool::SambaNet, testing_support::helper_program());
    {
        // Both guards end with this block, so the fakes below do not inherit the exit code. The
        // message expected next has no trailing newline although the fake prints one.
        EnvGuard code("FAKE_EXIT", "255"), said("FAKE_STDERR", "net usershare: out of cheese\n");
        const std::string text = "Samba could not tell whether the share is open: net usershare: out of cheese";
        ASSERT_NO_FATAL_FAILURE(expect_status_and_open_refused(text));
    }
    {
        // Samba answers the status question but refuses the share itself.
        auto refusing = dir / "bin" / "refusing-net";
        std::filesystem::create_directories(refusing.parent_path());
        // The arguments are -s, CONF, usershare and then the action, so $4 is the action. "info"
        // exits 0 with no output, which reads as not open, and "add" fails with 255.
        write_text(refusing,
                   "#!/bin/sh\n[ \"$4\" = add ] || exit 0\necho 'net usershare add: odd refusal' >&2\nexit 255\n");
        std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
        tools::set_override(tools::Tool::SambaNet, refusing);
        auto got = tasks::block_on(shared_folder::open());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "Samba refused to open the share: net usershare add: odd refusal");
    }
    {
        // A copy of its own, so its processes are told apart from other tests' fakes.
        auto hanging = dir / "bin" / "net";
        std::filesystem::create_directories(hanging.parent_path());
        std::filesystem::copy_file(testing_support::helper_program(), hanging);
        tools::set_override(tools::Tool::SambaNet, hanging);
        EnvGuard sleep("FAKE_SLEEP_MS", "60000");
        // The limit must be set before the first call. The fake sleeps for 60 seconds, so 300
        // milliseconds always expire first.
        shared_folder::samba::testing::set_net_time_limit(std::chrono::milliseconds(300));
        const std::string text = "Samba did not answer in time (net was stopped) -- is the system overloaded?";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
        EXPECT_EQ(shared_folder::setup_problem(), text);
        for (auto* op : {&shared_folder::open, &shared_folder::close}) {
            auto got = tasks::block_on(op());
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), text);
        }
        // Three operations run in this span. Waiting out even one 60-second sleep would break the
        // 30-second bound, while the slack allows for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // Processes are looked up by the path of the program, which works because the copied file
        // is used by this test alone. A timeout that merely stopped waiting would leave one here.
        EXPECT_TRUE(platform::processes_of(hanging).empty()) << "each net was stopped";
    }
}

}  // namespace
