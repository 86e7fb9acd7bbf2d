// What the new-machine form hands to the create job, and the profile built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "vm_profile/profile.hpp"

namespace vm_profile {

struct NewVmParams {
    std::string name;  // already trimmed
    std::optional<std::filesystem::path> iso_path;
    std::uint32_t ram_mb = 4096;
    std::uint32_t cpus = 2;
    std::uint32_t disk_gb = 40;
    std::vector<std::uint16_t> extra_udp_hostfwds;
    Firmware firmware = Firmware::Bios;
};

// The ports of slot 0; slot n is both plus n. Only tests move them, to ports they found free, so
// the slots they check do not depend on what else listens on this host.
struct PortBases {
    std::uint16_t spice = 5930;
    std::uint16_t ssh = 2222;
};
PortBases port_bases();
void set_port_bases(PortBases bases);

// Where a new machine of that name keeps its disk: in the machines folder, named after it.
std::filesystem::path new_disk_path(const std::string& name);

// The new machine's profile with the next port slot whose SPICE and SSH ports are free. Fails only when that slot would put a
// port above 65535 (possible only with hand-edited profiles); nothing is written either way.
common::Result<VmProfile> new_profile(const NewVmParams& params);

}  // namespace vm_profile
