#include "vm_profile/new_vm.hpp"

#include <algorithm>
#include <atomic>
#include <set>

#include "common/text.hpp"
#include "platform/socket.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace vm_profile {
namespace {

// Both bases in one word, so a reader never sees one base of a pair and the other of another.
std::atomic<std::uint32_t> g_bases{std::uint32_t{PortBases{}.spice} << 16 | PortBases{}.ssh};

// The first slot from one past the highest SPICE slot in use (a SPICE port below the base counts
// as slot 0) whose SPICE and SSH ports are both free: no profile uses either for anything, and
// nothing on this host listens on them. Slots past 65535 are left to the caller to refuse.
int next_slot(int spice_base, int ssh_base) {
    int slot = 0;
    std::set<int> used;
    for (const auto& p : list()) {
        slot = std::max(slot, std::max(0, int{p.spice_port} - spice_base) + 1);
        used.insert({p.spice_port, p.ssh_host_port});
        used.insert(p.extra_tcp_hostfwds.begin(), p.extra_tcp_hostfwds.end());
        used.insert(p.local_tcp_hostfwds.begin(), p.local_tcp_hostfwds.end());
    }
    auto free = [&](int port) {
        return port > 65535 ||
               (!used.contains(port) &&
                platform::ip_port_free(platform::IpProtocol::Tcp, true, static_cast<std::uint16_t>(port)));
    };
    while (spice_base + slot <= 65535 && !(free(spice_base + slot) && free(ssh_base + slot))) ++slot;
    return slot;
}

}  // namespace

PortBases port_bases() {
    auto both = g_bases.load();
    return {static_cast<std::uint16_t>(both >> 16), static_cast<std::uint16_t>(both & 0xffff)};
}

void set_port_bases(PortBases bases) { g_bases.store(std::uint32_t{bases.spice} << 16 | bases.ssh); }

std::filesystem::path new_disk_path(const std::string& name) { return vm_dir() / common::path_from_utf8(name + ".qcow2"); }

common::Result<VmProfile> new_profile(const NewVmParams& params) {
    const auto bases = port_bases();
    const int spice_base = bases.spice, ssh_base = bases.ssh;
    int slot = next_slot(spice_base, ssh_base);
    if (spice_base + slot > 65535)
        return common::err(common::fill("no port slot left: the next SPICE port would be {}, above 65535",
                                        spice_base + slot));
    VmProfile p;
    p.name = params.name;
    p.qcow2_path = new_disk_path(params.name);
    p.iso_path = params.iso_path;
    p.ram_mb = params.ram_mb;
    p.cpus = params.cpus;
    p.spice_port = static_cast<std::uint16_t>(spice_base + slot);
    p.ssh_host_port = static_cast<std::uint16_t>(ssh_base + slot);
    p.extra_udp_hostfwds = params.extra_udp_hostfwds;
    p.auto_start = false;
    p.cpu_model = "qemu64";
    p.gpu_accel = false;
    p.notes = common::fill("disk requested at {} GB", params.disk_gb);
    p.firmware = params.firmware;
    return p;
}

}  // namespace vm_profile
