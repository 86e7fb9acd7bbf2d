// What the remote-host tree and pages show, decided by small pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "machines/registry.hpp"
#include "remote/host_link.hpp"
#include "theme/palette.hpp"

namespace app {

// The same glyphs and colours as local machines: a domain's state as a machine status.
machines::VmStatus remote_status(const remote::DomainInfo& d);

// The host node's second line: empty while connected, "connecting…", or "not reachable since
// HH:MM:SS, retrying" with the reason as a tooltip.
std::string host_status_text(const remote::HostView& v);
// The local clock time of a moment, HH:MM:SS.
std::string clock_text(std::chrono::system_clock::time_point t);

// How long a remote guest is given to answer the power button before the user is asked whether to
// keep waiting or force it off.
inline constexpr auto REMOTE_SHUTDOWN_PATIENCE = std::chrono::seconds(30);

struct RemoteRail {
    bool start = false;
    bool shut_down = false;
    bool force_off = false;
    bool viewer = false;
    bool checkpoint = false;
    // Why the buttons are off: the host is not reachable, with the reason.
    std::string note;
};
RemoteRail remote_rail(const remote::HostView& v, const remote::RemoteMachine* m);

// "up 3 min" from when the program saw the domain start; "up at least 3 min" when it was already
// running when the host was reached.
std::string remote_uptime(const remote::RemoteMachine& m, std::chrono::steady_clock::time_point now);
std::string remote_memory(const remote::DomainInfo& d);
std::string remote_disk(const remote::DomainInfo& d);

inline constexpr const char* REMOTE_FORCE_OFF_WARNING =
    "Like pulling the power cord: the guest gets no chance to shut down. Unsaved work in it is lost, and whatever it "
    "had not yet written to its disk with it. libvirt ends its QEMU on the host at once.";

}  // namespace app
