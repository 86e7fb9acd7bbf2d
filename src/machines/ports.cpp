/*
 * Lists the host ports a profile needs, tries each one, and puts a name to whoever holds the first
 * that cannot be bound. port_conflict walks the list from host_ports and turns to port_user only
 * for a port that is taken; port_user walks the same kind of list for the other active machines
 * before it asks the system's process table. The answer is a snapshot: nothing here keeps a port
 * reserved.
 */
#include "machines/ports.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "platform/process_table.hpp"
#include "machines/registry.hpp"
#include "machines/stale_qemu.hpp"

namespace machines {

std::vector<HostPort> host_ports(const vm_profile::VmProfile& p) {
    using platform::IpProtocol;
    std::vector<HostPort> out{{IpProtocol::Tcp, true, p.spice_port, "SPICE console"},
                              {IpProtocol::Tcp, true, p.ssh_host_port, "SSH forward"}};
    for (auto port : p.extra_udp_hostfwds) out.push_back({IpProtocol::Udp, false, port, "UDP forward"});
    for (auto port : p.extra_tcp_hostfwds) out.push_back({IpProtocol::Tcp, false, port, "TCP forward"});
    for (auto port : p.local_tcp_hostfwds) out.push_back({IpProtocol::Tcp, true, port, "local TCP forward"});
    return out;
}

std::optional<std::string> port_user(const HostPort& port, const std::string& self,
                                     const std::vector<vm_profile::VmProfile>& profiles) {
    for (const auto& other : profiles) {
        // The machine asking is skipped, so it is not named here as the holder of its own port.
        if (other.name == self || !current_status(other.name).is_active()) continue;
        for (const auto& theirs : host_ports(other))
            if (theirs.port == port.port && theirs.protocol == port.protocol)
                return common::fill("the machine {}", other.name);
    }
    auto pid = platform::ip_port_holder(port.protocol, port.port);
    if (!pid) return std::nullopt;
    platform::ProcessTable table;
    // The holder may have exited since the lookup; the caller then says "another program".
    if (!table.refresh_one(*pid)) return std::nullopt;
    const auto& info = *table.find(*pid);
    // A QEMU without a guest name in its arguments falls through and is described like any other
    // process.
    if (is_system_qemu(info))
        if (auto guest = qemu_guest_name(info.args)) return common::fill("the machine {} (QEMU process {})", *guest, *pid);
    std::string program;
    if (info.exe) program = common::path_text(info.exe->filename());
    else if (!info.args.empty()) program = common::path_text(common::path_from_utf8(info.args.front()).filename());
    if (program.empty()) return common::fill("process {}", *pid);
    return common::fill("{} (process {})", program, *pid);
}

std::optional<std::string> port_conflict(const vm_profile::VmProfile& p,
                                         const std::vector<vm_profile::VmProfile>& profiles) {
    for (const auto& port : host_ports(p)) {
        const auto bind = platform::ip_port_bind(port.protocol, port.loopback_only, port.port);
        // The first port that is not free decides the message; later ones are not tried.
        if (bind == platform::PortBind::Free) continue;
        if (bind == platform::PortBind::NotAllowed)
            return common::fill("Port {} ({}) is not one this account may open{}; {} cannot start on it — choose "
                                "another port",
                                port.port, port.role,
                                port.port < 1024 ? " (ports below 1024 are kept for the system's administrator)" : "",
                                p.name);
        auto user = port_user(port, p.name, profiles);
        return common::fill("Port {} ({}) is in use by {}; {} cannot start while it is", port.port, port.role,
                            user.value_or("another program"), p.name);
    }
    return std::nullopt;
}

}  // namespace machines
