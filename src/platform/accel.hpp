// The hardware accelerator QEMU is told to use on this host.
#pragma once

#include <string>

namespace platform {

// The value of QEMU's "-accel" option: the hypervisor this operating system offers, or the
// emulator when that hypervisor cannot be used by this account (POSIX: "kvm" when /dev/kvm opens
// for reading and writing, else "tcg"; Windows: "whpx"). On POSIX the environment variable
// VANDRY_ACCEL ("tcg" or "kvm") chooses instead.
std::string qemu_accelerator();

}  // namespace platform
