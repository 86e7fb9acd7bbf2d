#include "vm_profile/machine_files.hpp"

#include "common/text.hpp"

namespace vm_profile {

std::filesystem::path firmware_vars_path(const VmProfile& p) {
    return p.qcow2_path.parent_path() / common::path_from_utf8(common::fill("{}.vars.qcow2", p.name));
}

std::filesystem::path tpm_state_path(const VmProfile& p) {
    return p.qcow2_path.parent_path() / common::path_from_utf8(common::fill("{}.tpm", p.name));
}

std::filesystem::path vars_beside(const std::filesystem::path& disk_copy) {
    // Only the last extension goes: "web.qcow2" becomes "web.vars.qcow2".
    auto name = disk_copy.stem();
    name += ".vars.qcow2";
    return disk_copy.parent_path() / name;
}

MachineFiles machine_files(const VmProfile& p) {
    // A BIOS machine lists its disk alone, even if a store from earlier UEFI use still lies beside
    // it.
    MachineFiles f{p.qcow2_path, std::nullopt, std::nullopt};
    if (is_uefi(p.firmware)) f.firmware_vars = firmware_vars_path(p);
    if (p.firmware == Firmware::UefiSecure) f.tpm_state = tpm_state_path(p);
    return f;
}

}  // namespace vm_profile
