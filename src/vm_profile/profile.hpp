// The persisted description of one machine, and its file format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vm_profile {

// What the machine starts from: the PC BIOS, or UEFI firmware (OVMF) with a variable store of its
// own, optionally with Secure Boot and, where the platform has one, a software TPM.
enum class Firmware { Bios, Uefi, UefiSecure };

// "bios", "uefi", "uefi-secure": the profile file's words.
std::string_view firmware_key(Firmware f);
std::optional<Firmware> firmware_from_key(std::string_view key);
// "BIOS", "UEFI", "UEFI with Secure Boot": the interface's words.
std::string_view firmware_label(Firmware f);
inline bool is_uefi(Firmware f) { return f != Firmware::Bios; }

// How the machine's processors run: the host's rule (the hypervisor when this account can use it,
// else software emulation), always the hypervisor (KVM, or WHPX on Windows), or always software
// emulation (QEMU's TCG).
enum class Acceleration { Automatic, Hardware, Software };

// "hardware", "software": the profile file's words (Automatic has none: the key is left out).
std::string_view acceleration_key(Acceleration a);
std::optional<Acceleration> acceleration_from_key(std::string_view key);

struct VmProfile {
    std::string name;
    std::filesystem::path qcow2_path;
    std::optional<std::filesystem::path> iso_path;
    std::uint32_t ram_mb = 0;
    std::uint32_t cpus = 0;
    std::uint16_t spice_port = 0;
    std::uint16_t ssh_host_port = 0;
    std::vector<std::uint16_t> extra_udp_hostfwds;
    std::vector<std::uint16_t> extra_tcp_hostfwds;
    std::vector<std::uint16_t> local_tcp_hostfwds;
    bool auto_start = false;
    std::string cpu_model = "qemu64";
    bool gpu_accel = false;
    std::string notes;
    // Written only when not BIOS, so a BIOS machine's file is what it always was; a file without
    // the key is BIOS.
    Firmware firmware = Firmware::Bios;
    // Written only when not Automatic, so the file of a machine left on the host's rule is what it
    // always was, and older versions, which ignore the key, keep starting it their way.
    Acceleration acceleration = Acceleration::Automatic;
    // Keys this version does not know, each with its value as JSON text, written back as they were
    // so that what a newer version stored survives a save by this one.
    std::vector<std::pair<std::string, std::string>> other_keys;

    bool operator==(const VmProfile&) const = default;
};

std::string default_cpu_model();

// Reads one profile file's text. None when it is not a valid profile: not JSON, not an object, a
// required key missing, a key given twice, or a value of the wrong kind or out of range.
std::optional<VmProfile> parse(std::string_view text);
// The same, saying why a text is not a profile: "not valid JSON: …", "\"ram_mb\" is missing", …
common::Result<VmProfile> parse_checked(std::string_view text);

// What in a readable profile QEMU cannot honour (a machine without memory or processors, port 0),
// one sentence each; empty when the machine can be started as it stands.
std::vector<std::string> unusable_values(const VmProfile& p);

// The file's text: pretty JSON, two-space indent, keys in declaration order, no final line break.
// Fails with "path contains invalid UTF-8 characters" for a path that is not valid UTF-8.
common::Result<std::string> serialize(const VmProfile& p);

}  // namespace vm_profile
