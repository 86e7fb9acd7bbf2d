/*
 * Gives each console test a private home, a machine record of its own, and ways to watch windows,
 * processes and monitor requests from outside. The record lives in a registry that outlasts the
 * test and is found again by a name derived from the running test, so the fixture stores no
 * reference to it. SetUp puts the home in place before it asks for the runtime folder. TearDown
 * stops the viewer and clears what is shared across the process: the record, the test hooks and
 * the tool override.
 */
#include "console_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "common/text.hpp"
#include "platform/process_table.hpp"
#include "platform/secure_files.hpp"
#include "tools/tools.hpp"
#include "machines/console.hpp"
#include "vm_profile/locations.hpp"

namespace console_test {

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. Closing
// the socket leaves the port free for QEMU but does not reserve it.
std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    // The address holds the port in network byte order: without the swap, 5930 (0x172A) would read
    // as 10775 (0x2A17) on a little-endian machine.
    return ntohs(addr.sin_port);
}

namespace {

// Ignores the exit status and gives an empty string when the program could not be run, so callers
// see a failure as missing text.
std::string run(const std::string& program, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.out = platform::Stdio::pipe();
    auto out = platform::run_capture(cmd);
    return out ? out->out : std::string();
}

}  // namespace

std::vector<std::string> window_names(platform::Pid pid) {
    std::vector<std::string> names;
    auto ids = run("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)});
    for (auto id : common::split_lines(ids)) {
        if (id.empty()) continue;
        auto name = run("/usr/bin/xdotool", {"getwindowname", std::string(id)});
        // Trimmed so that tests can compare whole titles and prefixes.
        names.push_back(common::trimmed(name));
    }
    return names;
}

bool save_screenshot(const std::string& file_name) {
    auto file = testing_support::artifacts_dir() / file_name;
    platform::Command cmd;
    cmd.program = "/usr/bin/import";
    cmd.args = {"-window", "root", file.string()};
    auto out = platform::run_capture(cmd);
    // Existence alone is not enough, as a file left by an earlier run would pass.
    return out && out->status.success() && std::filesystem::exists(file);
}

std::vector<std::string> command_line(platform::Pid pid) {
    platform::ProcessTable table;
    if (!table.refresh_one(pid)) return {};
    return table.find(pid)->args;
}

bool process_exists(platform::Pid pid) {
    platform::ProcessTable table;
    return table.refresh_one(pid);
}

// The needle keeps both quotes, so "send-key" does not match a longer command name; it expects no
// space after the colon.
std::size_t count_requests(const testing_support::FakeQmp& qmp, const std::string& execute) {
    auto requests = qmp.requests();
    auto needle = "\"execute\":\"" + execute + "\"";
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    }));
}

void ConsoleTest::SetUp() {
    testing_support::ensure_runtime();
    home_.emplace();
    auto dir = vm_profile::qmp_runtime_dir();
    ASSERT_TRUE(platform::create_dir_all(dir).ok());
    ASSERT_TRUE(platform::lock_down_dir(dir).ok());
}

void ConsoleTest::TearDown() {
    auto& record = vm();
    ++record.viewer_generation;  // ends any keepalive still running
    record.viewer.take();         // kills the viewer: the registry outlives the test
    record.spice_ticket.set(std::nullopt);
    record.adopted_pid.set(std::nullopt);
    machines::testing::set_keepalive_period(std::nullopt);
    platform::testing::set_lock_down_fault(std::nullopt);
    tools::set_override(tools::Tool::RemoteViewer, std::nullopt);
    env_.clear();
    home_.reset();
}

// Other characters become '-' and the name is cut at 40, which keeps the socket path short:
// "NamesWhatTheAdoptedMachineLacks/BothButUnreachable" ends in "Lacks-BothButU". Tests must differ
// within those 40 characters.
vm_profile::VmProfile ConsoleTest::profile(std::uint16_t spice_port) const {
    vm_profile::VmProfile p;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
    p.name = name.substr(0, 40);
    p.spice_port = spice_port;
    return p;
}

machines::VmShared& ConsoleTest::vm() const { return machines::shared_for(profile().name); }

std::filesystem::path ConsoleTest::socket_path() const { return *vm_profile::qmp_socket_path(profile().name); }

std::filesystem::path ConsoleTest::connection_file() const {
    return vm_profile::qmp_runtime_dir() / ("vandry-" + profile().name + ".vv");
}

void ConsoleTest::serve_monitor_with(testing_support::FakeQmp& qmp) const {
    // The fake viewer never connects, so the fake says one client did.
    qmp.on("query-spice", {R"({"return":{"enabled":true,"channels":[{"channel-type":1,"channel-id":0}]}})" "\n"});
    // Throws if the path is taken, so a second fake needs another runtime folder.
    std::filesystem::create_symlink(qmp.socket(), socket_path());
}

void ConsoleTest::use_fake_viewer() {
    tools::set_override(tools::Tool::RemoteViewer, testing_support::helper_program());
    env_.push_back(std::make_unique<testing_support::EnvGuard>("FAKE_RECORD", viewer_record().string()));
    env_.push_back(std::make_unique<testing_support::EnvGuard>("FAKE_SLEEP_MS", "60000"));
}

std::optional<platform::Pid> ConsoleTest::viewer_pid() const {
    auto viewer = vm().viewer.lock();
    if (!*viewer) return std::nullopt;
    return (*viewer)->id();
}

}  // namespace console_test
