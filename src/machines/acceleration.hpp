// How a machine's processors run: its profile's choice against what this host offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/accel.hpp"
#include "vm_profile/profile.hpp"

namespace machines {

// The host's hypervisor as the launch and the pages see it (tests may put another in its place).
platform::Hypervisor host_hypervisor();

// Whether a machine with this choice runs on the hypervisor here.
bool uses_hypervisor(vm_profile::Acceleration a, const platform::Hypervisor& h);

// The translation cache software emulation gets, in MiB. QEMU's own default is up to 1 GiB, which a
// guest running ever new code fills, so a small machine would cost many times its memory.
std::uint32_t translation_cache_mib(std::uint32_t ram_mb);

// The value of "-accel" for the machine: the hypervisor's word, or "tcg" with a cache sized to it.
std::string accel_argument(const vm_profile::VmProfile& p, const platform::Hypervisor& h);

// Why the machine cannot start as it is set up here, or none: the hypervisor chosen where it cannot
// be used, or the "host" CPU model under software emulation.
std::optional<std::string> acceleration_refusal(const vm_profile::VmProfile& p, const platform::Hypervisor& h);

// Why the CPU list does not offer "host" to this machine, or none when it does.
std::optional<std::string> host_cpu_missing_reason(vm_profile::Acceleration a, const platform::Hypervisor& h);

// The choice's words in the interface: "Automatic", "KVM" (or "WHPX"), "Software emulation".
std::string acceleration_label(vm_profile::Acceleration a, const platform::Hypervisor& h);

namespace testing {
// Replaces what the host offers (none: back to asking the host).
void set_host_hypervisor(std::optional<platform::Hypervisor> h);
}  // namespace testing

}  // namespace machines
