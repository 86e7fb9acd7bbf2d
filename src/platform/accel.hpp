// The hardware accelerator QEMU is told to use on this host.
#pragma once

#include <string>

namespace platform {

// The value of QEMU's "-accel" option: the hypervisor this operating system offers, or the
// emulator when that hypervisor cannot be used by this account (POSIX: "kvm" when /dev/kvm opens
// for reading and writing, else "tcg"; Windows: "whpx"). On POSIX the environment variable
// VANDRY_ACCEL ("tcg" or "kvm") chooses instead.
std::string qemu_accelerator();

// The hypervisor this operating system offers QEMU, and whether this account can use it now.
struct Hypervisor {
    std::string accel;  // "kvm", "whpx"
    std::string label;  // "KVM", "WHPX": the interface's word
    bool usable = false;
    std::string why_not;  // when not usable: why, in a few words
};
Hypervisor host_hypervisor();
// The hypervisor as users know it: "WHPX" on Windows, "KVM" elsewhere.
const char* hypervisor_name();

}  // namespace platform
