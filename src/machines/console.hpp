// Opening a machine's screen in the SPICE viewer with a fresh one-time password, and keeping the
// guest's display awake while that viewer lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "tasks/task.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// The job body of "Open SPICE viewer": "Viewer opened" once QEMU lists a SPICE client (waiting up
// to 10 s; a viewer that has not connected by then is closed), or the reason it could not.
tasks::Task<common::Outcome> open_or_reopen_viewer(vm_profile::VmProfile profile);

// True while the machine's console viewer process runs.
bool viewer_running(const std::string& name);

void spawn_viewer_keepalive(std::string name, std::filesystem::path socket, std::uint64_t generation);

struct ConsoleSupport {
    bool spice = false;
    bool qmp = false;
};
ConsoleSupport console_support(platform::Pid pid);

namespace testing {
// Replaces the 25 s between keepalive wake-ups for keepalives started afterwards (none restores it).
void set_keepalive_period(std::optional<std::chrono::milliseconds> period);
// Replaces the 10 s an open waits for the viewer to connect (none restores it).
void set_connect_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace machines
