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

// Sets (or unsets, with none) an environment variable for the life of the guard.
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

// A loopback TCP port nobody listens on right now.
std::uint16_t free_port();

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

}  // namespace testing_support
