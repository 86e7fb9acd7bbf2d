// Copy to Host: a stopped local machine's disk sent sparsely into a storage pool of the host, and a
// domain defined there from its profile. The local machine is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "remote/libvirt.hpp"
#include "vm_profile/profile.hpp"

namespace remote {

// What the copy takes from the profile.
struct CopyRequest {
    std::string name;
    std::uint32_t ram_mb = 0;
    std::uint32_t cpus = 1;
    std::string cpu_model;
    vm_profile::Firmware firmware = vm_profile::Firmware::Bios;
    std::filesystem::path disk;
    std::optional<std::filesystem::path> vars;  // UEFI: the variable store (qcow2)
};
CopyRequest copy_request(const vm_profile::VmProfile& p);

// Where the host put things, and what the new domain is given.
struct DomainPlan {
    std::string disk_path;
    std::optional<std::string> nvram_path;
    std::optional<std::string> network;  // none: user networking
    std::string spice_password;          // the display never starts without one
};
std::string domain_xml(const CopyRequest& request, const DomainPlan& plan);

// The job body. Progress goes to `control`; a cancel removes what was sent.
common::Outcome copy_to_host(Libvirt& lv, const CopyRequest& request, jobs::Control& control,
                             const std::filesystem::path& qemu_img, const std::filesystem::path& scratch_dir);

}  // namespace remote
