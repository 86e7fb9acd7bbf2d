// A real QEMU for tests that must talk to the real thing: no operating system, a small qcow2 disk
// (so internal snapshots work), a QMP monitor on an AF_UNIX socket and a SPICE display protected
// by a password from a secret file. Always under TCG, so the results are the same whatever the
// host's /dev/kvm (a nested one cannot boot firmware).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace testing_support {

// The accelerator of every QEMU a test starts by hand: "tcg" (the program's own starts get it
// from VANDRY_ACCEL, which CTest sets).
std::string test_accelerator();

// Creates a qcow2 image of the given size with the real qemu-img; fails the test when it cannot.
void make_qcow2(const std::filesystem::path& image, const std::string& size = "64M");

struct RealQemuOptions {
    std::uint16_t spice_port = 0;          // 0: no SPICE display
    std::string spice_password = "testpassword";
    bool qmp = true;
    std::string name = "testvm";
    std::vector<std::string> extra_args;   // appended as they are
};

// One QEMU process in its own temporary folder. Killed when the object is dropped.
class RealQemu {
public:
    explicit RealQemu(RealQemuOptions options = {});
    ~RealQemu();
    RealQemu(const RealQemu&) = delete;

    // True once the monitor answers a command (waits up to 20 s for it): the machine is built and
    // every drive open.
    bool wait_ready();
    const std::filesystem::path& socket() const { return socket_; }
    const std::filesystem::path& disk() const { return disk_; }
    platform::Child& child() { return *child_; }
    platform::Pid pid() const { return child_->id(); }
    // The whole standard-error text QEMU has written so far.
    std::string stderr_text() const;

private:
    TempDir dir_;
    std::filesystem::path disk_, socket_, secret_, log_;
    std::optional<platform::Child> child_;
};

}  // namespace testing_support
