#include "vm_profile/new_vm.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace vm_profile {
namespace {

constexpr int SPICE_BASE = 5930;
constexpr int SSH_BASE = 2222;

// One past the highest slot in use; a SPICE port below the base counts as slot 0. SSH ports are
// not looked at: each slot pairs the two.
int next_slot() {
    auto profiles = list();
    if (profiles.empty()) return 0;
    int highest = 0;
    for (const auto& p : profiles) highest = std::max(highest, std::max(0, int{p.spice_port} - SPICE_BASE));
    return highest + 1;
}

}  // namespace

std::filesystem::path new_disk_path(const std::string& name) { return vm_dir() / (name + ".qcow2"); }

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
