// Test support shared by every area.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh temporary folder, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with none) an environment variable for the life of the guard. Its end first
// ends every task still pending on the runtime (end_tasks), since a task of the test that outlived
// it (a health watcher, a spawn) would read the environment while it is being written.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary home: HOME and XDG_RUNTIME_DIR point into a fresh folder, so the machines folder
// and the runtime folder are private to the test.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }

private:
    TempDir dir_;
    EnvGuard home_;
    EnvGuard xdg_;
};

void write_text(const std::filesystem::path& file, const std::string& text);
std::string read_text(const std::filesystem::path& file);

// Polls the condition every 20 ms until it holds or the time is up; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Whether a test's budget for this process's memory means anything in this build: not under
// AddressSanitizer (freed memory stays in quarantine) nor ThreadSanitizer (shadow memory and
// per-allocation records several times the size). When not, prints so, naming the sanitizer; a
// budget test checks its figure only when this is true.
bool memory_budget_applies();

// Whether a program's standard error holds a LeakSanitizer report whose every leak was made by a
// library that had been unloaded when the report was written (each frame "<unknown module>": a
// driver or font library of the system, never this program's code, which would be named). Such a
// report ends the program with status -6 in the sanitizer build.
bool leaks_only_in_unloaded_libraries(const std::string& stderr_text);

// A loopback TCP port nobody listens on right now.
std::uint16_t free_port();

// New machines' port slots for the life of the guard start at ports this test found free (two
// runs of 64 free loopback ports, SSH below SPICE, between 20000 and 32000) instead of 5930 and
// 2222, which any other program on the host may hold. spice(n) and ssh(n) are slot n's ports.
class OwnPortSlots {
public:
    OwnPortSlots();
    ~OwnPortSlots();
    OwnPortSlots(const OwnPortSlots&) = delete;
    std::uint16_t spice(int slot = 0) const { return static_cast<std::uint16_t>(spice_ + slot); }
    std::uint16_t ssh(int slot = 0) const { return static_cast<std::uint16_t>(ssh_ + slot); }

private:
    std::uint16_t spice_ = 0, ssh_ = 0;
};

// A port this test process holds, bound (and for TCP listening, without accepting) until dropped:
// taken, for anyone else who wants it.
class HeldPort {
public:
    HeldPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    HeldPort(HeldPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
// None when the port cannot be had.
std::optional<HeldPort> listen_on_loopback(std::uint16_t port);
std::optional<HeldPort> hold_udp_port(std::uint16_t port);

// The fake tool built with the tests.
std::filesystem::path helper_program();
// Where tests leave screenshots and other artefacts for people to look at.
std::filesystem::path artifacts_dir();

// Starts the task runtime once for the whole test program.
void ensure_runtime();

// Ends every task of the test still on the runtime (watchers, jobs, their children with them) and
// waits for blocking calls, then starts the runtime afresh when it was running. Nothing of one
// test then runs on while the next changes the environment or removes the folders it used.
void end_tasks();

}  // namespace testing_support
