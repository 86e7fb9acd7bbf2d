#include "vm_profile/new_vm.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "platform/socket.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace vm_profile {
namespace {

constexpr int SPICE_BASE = 5930;
constexpr int SSH_BASE = 2222;

// The first slot from one past the highest SPICE slot in use (a SPICE port below the base counts
// as slot 0) whose SPICE and SSH ports are both free: no profile uses either for anything, and
// nothing on this host listens on them. Slots past 65535 are left to the caller to refuse.
int next_slot() {
    int slot = 0;
    std::set<int> used;
    for (const auto& p : list()) {
        slot = std::max(slot, std::max(0, int{p.spice_port} - SPICE_BASE) + 1);
        used.insert({p.spice_port, p.ssh_host_port});
        used.insert(p.extra_tcp_hostfwds.begin(), p.extra_tcp_hostfwds.end());
        used.insert(p.local_tcp_hostfwds.begin(), p.local_tcp_hostfwds.end());
    }
    auto free = [&](int port) {
        return port > 65535 ||
               (!used.contains(port) &&
                platform::ip_port_free(platform::IpProtocol::Tcp, true, static_cast<std::uint16_t>(port)));
    };
    while (SPICE_BASE + slot <= 65535 && !(free(SPICE_BASE + slot) && free(SSH_BASE + slot))) ++slot;
    return slot;
}

}  // namespace

std::filesystem::path new_disk_path(const std::string& name) { return vm_dir() / common::path_from_utf8(name + ".qcow2"); }

common::Result<VmProfile> new_profile(const NewVmParams& params) {
    int slot = next_slot();
    if (SPICE_BASE + slot > 65535)
        return common::err(common::fill("no port slot left: the next SPICE port would be {}, above 65535",
                                        SPICE_BASE + slot));
    VmProfile p;
    p.name = params.name;
    p.qcow2_path = new_disk_path(params.name);
    p.iso_path = params.iso_path;
    p.ram_mb = params.ram_mb;
    p.cpus = params.cpus;
    p.spice_port = static_cast<std::uint16_t>(SPICE_BASE + slot);
    p.ssh_host_port = static_cast<std::uint16_t>(SSH_BASE + slot);
    p.extra_udp_hostfwds = params.extra_udp_hostfwds;
    p.auto_start = false;
    p.cpu_model = "qemu64";
    p.gpu_accel = false;
    p.notes = common::fill("disk requested at {} GB", params.disk_gb);
    p.firmware = params.firmware;
    return p;
}

}  // namespace vm_profile
