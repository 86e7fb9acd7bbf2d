// The Linux airlock against a real Samba: a private smbd with its own configuration, state
// folders, password database and port under a temporary folder, never the machine's own. The
// program reaches it through VANDRY_SMB_CONF, which puts "-s CONF" in front of every `net`.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "common/text.hpp"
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
using shared_folder::samba::Program;

const std::filesystem::path SMBD = "/usr/sbin/smbd";
const std::filesystem::path NET = "/usr/bin/net";
const std::filesystem::path SMBCLIENT = "/usr/bin/smbclient";
const std::filesystem::path SMBPASSWD = "/usr/bin/smbpasswd";
const std::filesystem::path SMBSTATUS = "/usr/bin/smbstatus";
const std::filesystem::path SCRIPT = "/usr/bin/script";
const std::filesystem::path RUNUSER = "/usr/sbin/runuser";
const std::filesystem::path USERADD = "/usr/sbin/useradd";
const std::filesystem::path USERDEL = "/usr/sbin/userdel";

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
           "  disable spoolss = yes\n"
           // No samba-dcerpcd and no rpcd_* workers: nothing outlives the test's smbd.
           "  rpc start on demand helpers = no\n";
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

class Samba : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::ensure_runtime();
        for (auto& p : {SMBD, NET, SMBCLIENT, SMBPASSWD})
            if (!std::filesystem::exists(p))
                GTEST_SKIP() << p << " is not installed (scripts/setup installs samba and smbclient)";
        for (auto* sub : {"lock", "state", "cache", "private", "pid", "ncalrpc", "log"})
            std::filesystem::create_directories(dir / sub);
        std::filesystem::create_directories(usershares());
        std::filesystem::permissions(usershares(), std::filesystem::perms(01770));
        write_config("  usershare path = " + usershares().string() + "\n  usershare max shares = 10\n"
                     "  usershare allow guests = yes\n");
    }
    void TearDown() override {
        stop_server();
        shared_folder::samba::testing::set_net_time_limit(std::nullopt);
        shared_folder::samba::testing::set_session_end_limit(std::nullopt);
        for (auto p : {Program::Client, Program::Status, Program::Control, Program::Testparm})
            shared_folder::samba::testing::set_program(p, std::nullopt);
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
        cmd.args = {"--foreground", "--no-process-group", "--debug-stdout", "-s", conf().string()};
        cmd.out = platform::Stdio::to_file(dir / "log" / "smbd.out");
        cmd.err = platform::Stdio::to_file(dir / "log" / "smbd.err");
        auto child = platform::spawn(cmd);
        ASSERT_TRUE(child.ok()) << child.error();
        server.emplace(std::move(*child));
        ASSERT_TRUE(testing_support::eventually([&] { return accepts(port); }, std::chrono::seconds(20)))
            << "smbd did not listen: " << read_text(dir / "log" / "smbd.out");
        ASSERT_NO_FATAL_FAILURE(add_samba_user(platform::account_principal(), password, auth_file()));
    }
    // smbd ends its own children on SIGTERM; then no process of this configuration may be left.
    void stop_server() {
        if (!server) return;
        (void)server->ask_to_end();
        auto ended = server->wait();
        EXPECT_TRUE(ended.ok()) << ended.error();
        server.reset();
        EXPECT_TRUE(testing_support::eventually([&] { return processes_of_config().empty(); }, std::chrono::seconds(10)))
            << "left behind: " << common::join(processes_of_config(), "; ");
    }
    // Every process whose command line names this test's configuration (smbd and its children,
    // and samba-dcerpcd with its rpcd_* workers, which name it with --configfile=).
    std::vector<std::string> processes_of_config() const {
        std::vector<std::string> found;
        platform::ProcessTable table;
        table.refresh_all();
        for (const auto& [pid, info] : table.all()) {
            auto line = common::join(info.args, " ");
            if (line.find(conf().string()) != std::string::npos) found.push_back(std::to_string(pid) + " " + line);
        }
        return found;
    }
    void add_samba_user(const std::string& name, const std::string& pw, const std::filesystem::path& auth) {
        auto added = run(SMBPASSWD, {"-c", conf().string(), "-a", "-s", name}, pw + "\n" + pw + "\n");
        ASSERT_TRUE(added.status.success()) << added.err;
        // smbclient reads the credentials from a file only this account can read.
        ASSERT_TRUE(platform::write_private_file(auth, "username = " + name + "\npassword = " + pw + "\n").ok());
    }
    std::filesystem::path auth_file() const { return dir / "auth"; }
    std::string no_server_text() const {
        return "no SMB server answers on 127.0.0.1:" + std::to_string(port) +
               " -- Samba's smbd is not running; starting it needs administrator rights: sudo systemctl start smbd";
    }

    platform::Output client(const std::string& commands, const std::filesystem::path& auth) {
        return run(SMBCLIENT, {"-s", conf().string(), "-p", std::to_string(port), "-A", auth.string(),
                               "//127.0.0.1/" + name, "-c", commands});
    }
    platform::Output net(std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", conf().string()});
        return run(NET, std::move(args));
    }

    const std::string name = shared_folder::share_name();
    TempDir dir;
    int port = testing_support::free_port();
    std::string password = "Pw-" + std::to_string(::getpid()) + "-airlock";
    std::optional<platform::Child> server;
    EnvGuard samba_conf{"VANDRY_SMB_CONF", conf().string()};
    // A data folder whose path has spaces, both kinds of quote and non-ASCII letters.
    EnvGuard home{"HOME", (dir / "Zo\xc3\xab O'Neil \"d\xc3\xa9j\xc3\xa0\" vu").string()};
};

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
    EXPECT_EQ(net({"usershare", "info", name}).out,
              "[" + name + "]\npath=" + folder.string() + "\ncomment=Vandry shared folder\nusershare_acl=S-1-22-1-" +
                  std::to_string(::geteuid()) + ":F,\nguest_ok=n\n\n");
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    write_text(folder / "from-host.txt", "host says hi");
    write_text(dir / "up.txt", "guest says hi");
    auto session = client("lcd " + dir.path().string() + "; put up.txt from-guest.txt; get from-host.txt down.txt",
                          auth_file());
    ASSERT_TRUE(session.status.success()) << session.out << session.err;
    EXPECT_EQ(read_text(folder / "from-guest.txt"), "guest says hi");
    EXPECT_EQ(read_text(dir / "down.txt"), "host says hi");

    // Nobody else gets in: not another Samba account, not a guest.
    ASSERT_NO_FATAL_FAILURE(add_samba_user("daemon", "Other-pw-1", dir / "auth-other"));
    auto other = client("ls", dir / "auth-other");
    EXPECT_FALSE(other.status.success());
    EXPECT_NE(other.out.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << other.out << other.err;
    auto guest = run(SMBCLIENT, {"-s", conf().string(), "-p", std::to_string(port), "-N", "//127.0.0.1/" + name,
                                 "-c", "ls"});
    EXPECT_FALSE(guest.status.success()) << guest.out;

    auto closed = tasks::block_on(shared_folder::close());
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_EQ(*closed, "Share is closed");
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    auto gone = client("ls", auth_file());
    EXPECT_FALSE(gone.status.success());
    EXPECT_NE((gone.out + gone.err).find("NT_STATUS_BAD_NETWORK_NAME"), std::string::npos) << gone.out << gone.err;
    EXPECT_EQ(read_text(folder / "from-guest.txt"), "guest says hi") << "closing leaves the files";
}

TEST_F(Samba, StatusFollowsTheShareMadeOrRemovedOutside) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    auto opened = tasks::block_on(shared_folder::open());
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(net({"usershare", "delete", name}).status.success());
    for (bool expected : {false, true}) {
        auto [tx, rx] = tasks::oneshot<bool>();
        tasks::block_on_void(shared_folder::report_share_status(std::move(tx)));
        std::optional<bool> got;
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
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  usershare path = " + usershares().string() + "\n  usershare max shares = 0\n",
         "Samba user shares are turned off -- turning them on needs administrator rights: sudo sed -i '/^\\[global\\]/a usershare max shares = "
         "100' " + c},
        {"  usershare path = " + missing + "\n  usershare max shares = 10\n",
         "Samba's user-share folder " + missing + " does not exist -- creating it needs administrator rights: sudo mkdir -p " + missing +
             " && sudo chgrp sambashare " + missing + " && sudo chmod 1770 " + missing},
        {"  usershare path =\n  usershare max shares = 10\n",
         "Samba has no user-share folder (\"usershare path\" is not set in " + c +
             ") -- setting it needs administrator rights: sudo sed -i '/^\\[global\\]/a usershare path = /var/lib/samba/usershares' " + c +
             " && sudo mkdir -p /var/lib/samba/usershares && sudo chgrp sambashare /var/lib/samba/usershares && "
             "sudo chmod 1770 /var/lib/samba/usershares"},
    };
    for (auto& [lines, text] : cases) {
        write_config(lines);
        ASSERT_NO_FATAL_FAILURE(expect_status_and_open_refused(text));
        EXPECT_TRUE(std::filesystem::is_empty(usershares()));
    }
    // A user outside the user-share group: what net says then (it runs as root here).
    const std::string user = platform::account_principal();
    EXPECT_EQ(shared_folder::samba::diagnose(
                  "net usershare: cannot open usershare directory /var/lib/samba/usershares. Error Permission denied\n"
                  "You do not have permission to create a usershare. Ask your administrator to grant you "
                  "permissions to create a share."),
              user + " may not publish Samba user shares -- allowing it needs administrator rights: sudo usermod -aG sambashare " + user +
                  " (then log out and in again)");
    // Once set up again, nothing is known to be missing: the server is asked about at Open.
    SetUp();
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
    for (auto tool : {tools::Tool::SambaNet, tools::Tool::SambaServer}) {
        auto absent = dir / "bin" / "absent";
        tools::set_override(tool, absent);
        const std::string text =
            "Samba is not installed (" + absent.string() + " not found) -- installing it needs administrator rights: sudo apt install samba";
        EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
        EXPECT_EQ(shared_folder::setup_problem(), text);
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
    EXPECT_EQ(got.error(), "share still not present after net usershare add");
    const std::string c = conf().string(), folder = shared_folder::shared_dir().string();
    const std::string uid = std::to_string(::geteuid());
    // Whether anyone holds the name (and, only when someone does, whether this account does).
    const std::string info = "-s\n" + c + "\nusershare\ninfo\n--long\n" + name + "\n--\n";
    EXPECT_EQ(read_text(dir / "record"),
              info + "-s\n" + c + "\nusershare\nadd\n" + name + "\n" + folder + "\nVandry shared folder\nS-1-22-1-" + uid +
                  ":F\nguest_ok=n\n--\n" + info);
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

// A second local account, made for one test and removed after it, that publishes a user share
// under this account's share name first.
class Squatter {
public:
    explicit Squatter(std::string account) : name_(std::move(account)) {
        auto made = run(USERADD, {"-M", "-U", "-s", "/usr/sbin/nologin", name_});
        made_ = made.status.success();
        EXPECT_TRUE(made_) << made.err;
    }
    ~Squatter() {
        if (made_) {
            auto gone = run(USERDEL, {name_});
            EXPECT_TRUE(gone.status.success()) << gone.err;
        }
    }
    const std::string& name() const { return name_; }
    bool made() const { return made_; }

private:
    std::string name_;
    bool made_ = false;
};

// Another account holds the share name: the section says whose it is, nothing calls it open, and
// Open and Close leave the other account's share as it is. Through the test's smbd, a client
// signed in as this account indeed lands in the other account's folder under that name.
TEST_F(Samba, AShareNameHeldByAnotherAccountIsNamedAndNeverOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second local account needs root";
    ASSERT_NO_FATAL_FAILURE(start_server());
    Squatter other("vsq" + std::to_string(::getpid() % 100000));
    ASSERT_TRUE(other.made());
    // The other account may write Samba's user-share folder, and read this test's configuration.
    ASSERT_TRUE(run("/usr/bin/chgrp", {other.name(), usershares().string()}).status.success());
    std::filesystem::permissions(usershares(), std::filesystem::perms(01770));
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_TRUE(run("/usr/bin/chown", {other.name(), theirs.string()}).status.success());
    auto squat = run(RUNUSER, {"-u", other.name(), "--", NET.string(), "-s", conf().string(), "usershare", "add", name,
                               theirs.string(), "theirs", "S-1-1-0:F", "guest_ok=n"});
    ASSERT_TRUE(squat.status.success()) << squat.out << squat.err;

    const std::string text = "the share name " + name + " is held by account " + other.name() +
                             " on this host — guests connecting to it reach that account's folder -- only that "
                             "account can withdraw it (net usershare delete " + name + "), or an administrator";
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), text);
    auto opened = tasks::block_on(shared_folder::open());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), text);
    EXPECT_FALSE(std::filesystem::exists(shared_folder::shared_dir())) << "nothing of ours was made";
    auto closed = tasks::block_on(shared_folder::close());
    EXPECT_TRUE(closed.ok()) << closed.error();
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), text) << "still held after Close";

    // What the text warns of, through the real server: this account's session writes into theirs.
    const auto held = net({"usershare", "info", "--long", name}).out;
    EXPECT_NE(held.find("path=" + theirs.string() + "\n"), std::string::npos) << held;
    write_text(dir / "up.txt", "meant for my folder");
    auto session = client("lcd " + dir.path().string() + "; put up.txt landed.txt", auth_file());
    EXPECT_TRUE(session.status.success()) << session.out << session.err;
    EXPECT_EQ(read_text(theirs / "landed.txt"), "meant for my folder");

    ASSERT_TRUE(run(RUNUSER, {"-u", other.name(), "--", NET.string(), "-s", conf().string(), "usershare", "delete",
                              name})
                    .status.success());
    // Once the name is free again, it is ours to open.
    auto mine = tasks::block_on(shared_folder::open());
    EXPECT_TRUE(mine.ok()) << mine.error();
    EXPECT_TRUE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), std::nullopt);
}

// A client connected before Close: Close ends its session, so its next write fails, and again
// a moment later; smbd lists no session left. Through smbd's own close-share, and, when that
// ends nothing (a smbcontrol that does nothing), by ending the session's smbd process.
TEST_F(Samba, CloseEndsTheSessionsConnectedToTheShare) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    const auto folder = shared_folder::shared_dir();
    write_text(dir / "up.txt", "guest writes");
    auto idle = dir / "bin" / "smbcontrol";
    std::filesystem::create_directories(idle.parent_path());
    write_text(idle, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(idle, std::filesystem::perms::owner_all);
    shared_folder::samba::testing::set_session_end_limit(std::chrono::milliseconds(1500));

    for (bool close_share : {true, false}) {
        SCOPED_TRACE(close_share ? "smbd's close-share" : "the session's process ended");
        shared_folder::samba::testing::set_program(Program::Control,
                                                   close_share ? std::nullopt : std::optional(idle));
        auto opened = tasks::block_on(shared_folder::open());
        ASSERT_TRUE(opened.ok()) << opened.error();
        for (auto* f : {"before.txt", "after.txt", "later.txt"}) std::filesystem::remove(folder / f);

        // smbclient takes its commands one by one only from a terminal (from a pipe it waits for
        // the end of it), so it runs under script(1)'s pseudo-terminal. The paths hold no shell
        // syntax.
        platform::Command cmd;
        cmd.program = SCRIPT;
        cmd.args = {"-qfec",
                    SMBCLIENT.string() + " -s " + conf().string() + " -p " + std::to_string(port) + " -A " +
                        auth_file().string() + " //127.0.0.1/" + name,
                    "/dev/null"};
        cmd.in = platform::Stdio::pipe();
        cmd.out = platform::Stdio::to_file(dir / "client.out");
        cmd.err = platform::Stdio::to_file(dir / "client.err");
        auto spawned = platform::spawn(cmd);
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        auto connected = [&] {
            auto pids =
                shared_folder::samba::session_pids(run(SMBSTATUS, {"-s", conf().string(), "-S", "--json"}).out, name);
            return pids && !pids->empty();
        };
        ASSERT_TRUE(testing_support::eventually(connected, std::chrono::seconds(20))) << read_text(dir / "client.err");
        auto in = spawned->take_stdin();
        ASSERT_TRUE(in->write_all("lcd " + dir.path().string() + "\nput up.txt before.txt\n").ok());
        ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(folder / "before.txt"); },
                                                std::chrono::seconds(20)))
            << read_text(dir / "client.out");

        auto closed = tasks::block_on(shared_folder::close());
        ASSERT_TRUE(closed.ok()) << closed.error();
        EXPECT_EQ(*closed, "Share is closed");
        (void)in->write_all("put up.txt after.txt\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)in->write_all("put up.txt later.txt\n");
        (void)in->write_all("exit\n");
        *in = platform::WriteStream();
        auto ended = spawned->wait();
        ASSERT_TRUE(ended.ok());
        const auto said = read_text(dir / "client.out") + read_text(dir / "client.err");
        EXPECT_FALSE(std::filesystem::exists(folder / "after.txt")) << said;
        EXPECT_FALSE(std::filesystem::exists(folder / "later.txt")) << said;
        if (close_share) {
            EXPECT_NE(said.find("NT_STATUS_NETWORK_NAME_DELETED"), std::string::npos) << said;
        }
        auto status = run(SMBSTATUS, {"-s", conf().string(), "-S", "--json"});
        auto left = shared_folder::samba::session_pids(status.out, name);
        ASSERT_TRUE(left.ok()) << left.error();
        EXPECT_EQ(*left, std::vector<platform::Pid>{});
        EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
        EXPECT_EQ(read_text(folder / "before.txt"), "guest writes") << "closing leaves the files";
        ASSERT_TRUE(server->try_wait().ok() && !*server->try_wait()) << "smbd itself goes on serving";
    }
}

// Without the right to list or end smbd's sessions, Close says what stays possible and what it
// takes to end it; with no server on loopback there is no session to end.
TEST_F(Samba, CloseWithoutTheRightToEndSessionsSaysSo) {
    auto status = dir / "bin" / "smbstatus";
    std::filesystem::create_directories(status.parent_path());
    write_text(status, "#!/bin/sh\necho 'smbstatus only works as root!'\nexit 1\n");
    std::filesystem::permissions(status, std::filesystem::perms::owner_all);
    shared_folder::samba::testing::set_program(Program::Status, status);
    for (bool serving : {false, true}) {
        SCOPED_TRACE(serving ? "a server answers" : "no server answers");
        if (serving) {
            ASSERT_NO_FATAL_FAILURE(start_server());
        }
        std::filesystem::create_directories(dir / "plain");
        ASSERT_TRUE(net({"usershare", "add", name, (dir / "plain").string(), "x", shared_folder::samba::owner_acl(),
                         "guest_ok=n"})
                        .status.success());
        auto closed = tasks::block_on(shared_folder::close());
        EXPECT_TRUE(std::filesystem::is_empty(usershares())) << "withdrawn either way";
        if (!serving) {
            EXPECT_TRUE(closed.ok()) << closed.error();
            continue;
        }
        const std::string text = "the share " + name + " is withdrawn, but sessions already connected to it may go "
                                 "on until they end -- ending them needs administrator rights: sudo systemctl "
                                 "restart smbd (sudo smbcontrol smbd close-share " + name + " ends only these, but "
                                 "without those rights this section cannot see that they ended)";
        ASSERT_FALSE(closed.ok());
        EXPECT_EQ(closed.error(), text);
        EXPECT_TRUE(tasks::block_on(shared_folder::is_open())) << "a session may still reach the folder";
        EXPECT_EQ(shared_folder::setup_problem(), text) << "stays on screen after the status check";
        auto again = tasks::block_on(shared_folder::close());
        EXPECT_FALSE(again.ok()) << "nothing has changed for the sessions";
        // A new smbd has none of the old one's sessions.
        stop_server();
        ASSERT_NO_FATAL_FAILURE(start_server());
        EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
        EXPECT_EQ(shared_folder::setup_problem(), std::nullopt);
        auto after_restart = tasks::block_on(shared_folder::close());
        EXPECT_TRUE(after_restart.ok()) << after_restart.error();
        // Nothing of ours was open since: nothing can be connected to it.
        auto nothing_open = tasks::block_on(shared_folder::close());
        EXPECT_TRUE(nothing_open.ok()) << nothing_open.error();
    }
}

// No SMB server answers: Open says what is missing and that fixing it needs administrator
// rights, and withdraws the user share it made, so a later smbd serves nothing called closed.
TEST_F(Samba, OpenWithNoServerAnsweringSaysWhatIsMissing) {
    const std::string text = no_server_text();
    auto got = tasks::block_on(shared_folder::open());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), text);
    EXPECT_EQ(shared_folder::setup_problem(), text);
    EXPECT_TRUE(std::filesystem::is_empty(usershares()));
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), text);
    // The same share published by hand is not open either while no server answers.
    std::filesystem::create_directories(dir / "plain");
    ASSERT_TRUE(net({"usershare", "add", name, (dir / "plain").string(), "x", shared_folder::samba::owner_acl(),
                     "guest_ok=n"})
                    .status.success());
    EXPECT_FALSE(tasks::block_on(shared_folder::is_open()));
    EXPECT_EQ(shared_folder::setup_problem(), text);
}

TEST(SambaText, ShareNamesAreTheAccountsOwn) {
    using shared_folder::samba::share_name_for;
    const std::vector<std::tuple<std::string, uid_t, std::string>> cases = {
        {"alice", 1000, "corvane-share-alice"},
        {"build.bot_2-x", 1001, "corvane-share-build.bot_2-x"},
        // Samba folds case and refuses some characters: such names fall back to the uid.
        {"Alice", 1002, "corvane-share-uid1002"},
        {"a:b", 1003, "corvane-share-uid1003"},
        {"zo\xc3\xab", 1004, "corvane-share-uid1004"},
        {"", 1005, "corvane-share-uid1005"},
        {std::string(33, 'a'), 1006, "corvane-share-uid1006"},
    };
    for (auto& [account, uid, want] : cases) EXPECT_EQ(share_name_for(account, uid), want) << account;
    EXPECT_EQ(shared_folder::guest_address(), "\\\\10.0.2.2\\" + shared_folder::share_name());
}

TEST(SambaText, SessionsAreReadFromSmbstatus) {
    using shared_folder::samba::session_pids;
    const std::string two =
        R"({"tcons": {"1": {"service": "Corvane-Share-A", "server_id": {"pid": "1045"}},)"
        R"( "2": {"service": "other", "server_id": {"pid": "1046"}},)"
        R"( "3": {"service": "corvane-share-a", "server_id": {"pid": "1047"}}}})";
    EXPECT_EQ(*session_pids(two, "corvane-share-a"), (std::vector<platform::Pid>{1045, 1047}));
    EXPECT_EQ(*session_pids(R"({"version": "4.17"})", "corvane-share-a"), std::vector<platform::Pid>{});
    for (std::string bad : {"", "not json", "[1]", R"({"tcons": 3})",
                            R"({"tcons": {"1": {"service": "corvane-share-a", "server_id": {"pid": "-1"}}}})",
                            R"({"tcons": {"1": {"service": "corvane-share-a"}}})"})
        EXPECT_FALSE(session_pids(bad, "corvane-share-a").ok()) << bad;
}

TEST(SambaText, TheServerAnswerIsJudgedByWhatSmbclientSaid) {
    using shared_folder::samba::server_problem;
    auto said = [](int code, std::string out) { return platform::Output{{code, false}, std::move(out), {}}; };
    const std::vector<std::pair<platform::Output, std::optional<std::string>>> cases = {
        {said(1, "Anonymous login successful\ntree connect failed: NT_STATUS_ACCESS_DENIED"), std::nullopt},
        {said(0, ""), std::nullopt},
        {said(1, "session setup failed: NT_STATUS_ACCESS_DENIED"), std::nullopt},
        {said(1, "do_connect: Connection to 127.0.0.1 failed (Error NT_STATUS_CONNECTION_REFUSED)"),
         "no SMB server answers on 127.0.0.1:4450 -- Samba's smbd is not running; starting it needs administrator "
         "rights: sudo systemctl start smbd"},
        {said(1, "tree connect failed: NT_STATUS_BAD_NETWORK_NAME"),
         "the SMB server on 127.0.0.1:4450 does not serve the share s (it reads another configuration or user-share "
         "folder) -- restarting it needs administrator rights: sudo systemctl restart smbd"},
        {said(1, "odd"), "the SMB server on 127.0.0.1:4450 did not answer for the share s: odd"},
    };
    for (auto& [out, want] : cases) EXPECT_EQ(server_problem(out, 4450, "s"), want) << out.out;
    for (auto [text, port] : std::vector<std::pair<std::string, int>>{
             {"445 139", 445}, {"44599\n", 44599}, {"", 445}, {"99999", 445}, {"x", 445}})
        EXPECT_EQ(shared_folder::samba::first_port(text), port) << text;
}

}  // namespace
