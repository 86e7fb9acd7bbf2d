// What the console tests share: a private home with the runtime folder in place, a machine
// record cleaned up afterwards, fake or real viewers, and looks at the X display.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/fake_qmp.hpp"
#include "support/support.hpp"
#include "machines/registry.hpp"
#include "vm_profile/profile.hpp"

namespace console_test {

// A TCP port nobody listens on right now, for a SPICE display.
std::uint16_t free_tcp_port();

// The names of the visible windows the process owns on $DISPLAY.
std::vector<std::string> window_names(platform::Pid pid);
// Saves the whole screen under the artefacts folder; false when it could not.
bool save_screenshot(const std::string& file_name);

// The command line of a running process, program first; empty when it is gone.
std::vector<std::string> command_line(platform::Pid pid);
bool process_exists(platform::Pid pid);

// Request lines of the given command that reached the fake monitor.
std::size_t count_requests(const testing_support::FakeQmp& qmp, const std::string& execute);

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A machine named after the running test, so cases never share a record.
    vm_profile::VmProfile profile(std::uint16_t spice_port = 5930) const;
    machines::VmShared& vm() const;
    std::filesystem::path socket_path() const;
    std::filesystem::path connection_file() const;
    // Makes the fake answer at the machine's own monitor path, with one SPICE client connected.
    void serve_monitor_with(testing_support::FakeQmp& qmp) const;
    // The test helper stands in for the viewer: it records its arguments and stays up.
    void use_fake_viewer();
    std::filesystem::path viewer_record() const { return home_->home() / "viewer-args"; }
    std::optional<platform::Pid> viewer_pid() const;

    std::optional<testing_support::TempHome> home_;
    std::vector<std::unique_ptr<testing_support::EnvGuard>> env_;
};

}  // namespace console_test
