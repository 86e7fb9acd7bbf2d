// The host ports a machine binds, and who holds one when it cannot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// One port QEMU binds for the machine, where, and what for.
struct HostPort {
    platform::IpProtocol protocol;
    bool loopback_only;
    std::uint16_t port;
    const char* role;  // "SPICE console", "SSH forward", …
};

// The SPICE console, the SSH forward and every forward of the profile, in that order.
std::vector<HostPort> host_ports(const vm_profile::VmProfile& p);

// Who holds a port, as a user would know it: another machine of `profiles` that is running and
// uses it, else the process the system names (a QEMU by its machine's name); none when unknown.
std::optional<std::string> port_user(const HostPort& port, const std::string& self,
                                     const std::vector<vm_profile::VmProfile>& profiles);

// Why the machine cannot start because one of its ports is taken, or none when all are free:
// "Port 5931 (SPICE console) is in use by the machine web; ... cannot start while it is".
std::optional<std::string> port_conflict(const vm_profile::VmProfile& p,
                                         const std::vector<vm_profile::VmProfile>& profiles);

}  // namespace machines
