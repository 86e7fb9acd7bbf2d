// QEMU's command line for a machine, built from its profile without touching anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm_profile/profile.hpp"

namespace machines {

// A value made safe inside one of QEMU's comma-separated option lists: QEMU reads ",," as a comma
// that belongs to the value, so text from a profile can never add an option of its own.
std::string qemu_escape(std::string_view value);

// The value of "-netdev": user networking with SSH on the loopback address and the forwards.
std::string netdev_arg(const vm_profile::VmProfile& p);

struct FirmwareFiles {
    std::filesystem::path code;  // read only, shared by every machine
    std::filesystem::path vars;  // the machine's own qcow2 variable store
};

struct QemuLaunchFiles {
    std::filesystem::path secret;  // holds the SPICE password
    std::filesystem::path socket;  // the QMP monitor
    std::optional<FirmwareFiles> firmware;   // UEFI machines
    std::optional<std::filesystem::path> tpm;  // the software TPM's control socket
};

// Every argument after the program, in QEMU's order.
std::vector<std::string> qemu_args(const vm_profile::VmProfile& p, std::string_view accelerator,
                                   const QemuLaunchFiles& files);

// Why the machine's name cannot be used for file names, or none when it can: a name holding a path
// separator or ".." would put its socket, log and password files outside the runtime folder.
std::optional<std::string> unsafe_name_reason(const std::string& name);

// The "runtime/angle" folder beside this program, or none when the program's path is unknown.
std::optional<std::filesystem::path> angle_runtime_dir();
// QEMU's PATH with the ANGLE folder first.
std::string angle_path_value(const std::filesystem::path& dir);

}  // namespace machines
