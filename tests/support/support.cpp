/*
 * Helpers that give a test its own ports, folders and environment and undo the changes in
 * destructors. The environment, the port bases in vm_profile and the task runtime are shared by
 * the whole process, so guards that overlap have to be dropped in the reverse order of their
 * making. Dropping an EnvGuard runs end_tasks first, so no pending task reads a variable while it
 * changes. Several setup errors are only recorded with GoogleTest, and the code then runs on.
 */
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/random.hpp"
#include "platform/socket.hpp"
#include "tasks/runtime.hpp"
#include "vm_profile/new_vm.hpp"

namespace testing_support {

// Binds to port 0, so the kernel picks an unused port, and reads the number back with getsockname.
// The socket is closed before the return, so nothing reserves the port for the caller. After a
// failure sin_port is still 0, and 0 is returned.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ADD_FAILURE() << "no free port";
    }
    if (fd >= 0) ::close(fd);
    return ntohs(sa.sin_port);
}

bool memory_budget_applies() {
#if defined(__SANITIZE_ADDRESS__)
    const char* sanitizer = "AddressSanitizer, which keeps freed memory in quarantine";
#elif defined(__SANITIZE_THREAD__)
    const char* sanitizer = "ThreadSanitizer, whose shadow memory is several times what the code holds";
#else
    const char* sanitizer = nullptr;
#endif
    if (!sanitizer) return true;
    std::printf("memory budget not checked: this build runs under %s\n", sanitizer);
    return false;
}

// Lines before the report header are skipped; after it, a single frame outside an unknown module
// gives false. A report with only #0 frames gives false too, as nothing in it shows where the leak
// came from.
bool leaks_only_in_unloaded_libraries(const std::string& stderr_text) {
    if (stderr_text.find("ERROR: LeakSanitizer: detected memory leaks") == std::string::npos) return false;
    std::istringstream lines(stderr_text);
    bool in_report = false;
    int frames = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ERROR: LeakSanitizer") != std::string::npos) in_report = true;
        if (!in_report) continue;
        const auto hash = line.find_first_not_of(' ');
        if (hash == std::string::npos || line[hash] != '#') continue;
        // Frame #0 is the sanitizer's own allocator.
        if (line.compare(hash, 3, "#0 ") == 0) continue;
        ++frames;
        if (line.find("(<unknown module>)") == std::string::npos) return false;
    }
    return frames > 0;
}

namespace {

constexpr int SLOT_RUN = 64;

bool run_free(int first) {
    for (int port = first; port < first + SLOT_RUN; ++port)
        if (!platform::ip_port_free(platform::IpProtocol::Tcp, true, static_cast<std::uint16_t>(port))) return false;
    return true;
}

}  // namespace

OwnPortSlots::OwnPortSlots() {
    // Random places, so two copies of the suite side by side rarely look at the same ports.
    for (int tries = 0; tries < 200 && spice_ == 0; ++tries) {
        // 5900 / 64 is 92, so the highest SSH run starts at 20000 + 91 * 64 = 25824 and ends at
        // 25887, below 26000 where the SPICE runs begin: the two cannot overlap.
        int ssh = 20000 + static_cast<int>(platform::random_below(5900 / SLOT_RUN)) * SLOT_RUN;
        int spice = 26000 + static_cast<int>(platform::random_below(5900 / SLOT_RUN)) * SLOT_RUN;
        if (run_free(ssh) && run_free(spice)) {
            ssh_ = static_cast<std::uint16_t>(ssh);
            spice_ = static_cast<std::uint16_t>(spice);
        }
    }
    if (spice_ == 0) ADD_FAILURE() << "no two runs of free ports for the port slots";
    vm_profile::set_port_bases({spice_, ssh_});
}

OwnPortSlots::~OwnPortSlots() { vm_profile::set_port_bases({}); }

namespace {

std::optional<HeldPort> hold(std::uint16_t port, int type, std::uint32_t address) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return std::nullopt;
    // Owns the descriptor from here on, so the early returns below close it.
    HeldPort held(fd, port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
    if (type == SOCK_STREAM && ::listen(fd, 4) != 0) return std::nullopt;
    return held;
}

}  // namespace

HeldPort::~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<HeldPort> listen_on_loopback(std::uint16_t port) { return hold(port, SOCK_STREAM, INADDR_LOOPBACK); }
std::optional<HeldPort> hold_udp_port(std::uint16_t port) { return hold(port, SOCK_DGRAM, INADDR_ANY); }

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vandry-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied into old_ before setenv, which may invalidate the pointer getenv gave.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    end_tasks();
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// dir_ is declared before the guards, so it is built before them and destroyed after them: tasks
// are ended and both variables restored before the folder is removed.
TempHome::TempHome()
    : home_("HOME", dir_.path().string()), xdg_("XDG_RUNTIME_DIR", (dir_.path() / "run").string()) {
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the clock, so the condition runs at least once even with a limit of 0.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::filesystem::path helper_program() {
    const char* p = std::getenv("VANDRY_TEST_HELPER");
    return p ? std::filesystem::path(p) : std::filesystem::path(VANDRY_TEST_HELPER_PATH);
}

std::filesystem::path artifacts_dir() {
    const char* p = std::getenv("VANDRY_TEST_ARTIFACTS");
    std::filesystem::path dir = p ? p : VANDRY_TEST_ARTIFACTS_PATH;
    std::filesystem::create_directories(dir);
    return dir;
}

// ASSERT_TRUE leaves only this function, so a test body that calls it runs on after a failure.
void ensure_runtime() { ASSERT_TRUE(tasks::start().ok()); }

void end_tasks() {
    if (!tasks::is_running()) return;
    // Recorded without leaving, so that the runtime is still started again for the next test.
    if (!tasks::shutdown()) ADD_FAILURE() << "a blocking call of the test was still running 6 s after it ended";
    EXPECT_TRUE(tasks::start().ok());
}

}  // namespace testing_support
