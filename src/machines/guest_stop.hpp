// A guest that QEMU has stopped for good while QEMU itself runs on: an internal error of the
// accelerator, a guest panic, or a guest held powered off. Such a machine runs nothing.
#pragma once

#include <string>
#include <string_view>

#include "machines/registry.hpp"

namespace machines {

// "internal-error", "guest-panicked", "shutdown": run states the guest does not leave by itself.
bool is_stopped_guest_state(std::string_view run_state);

// Why the guest stopped, from its run state, QEMU's log and the accelerator of the run ("kvm",
// "tcg,tb-size=64", …); `early` when it happened in the first moments of the run, while the
// firmware is what runs.
GuestStop explain_guest_stop(std::string_view run_state, std::string_view log, std::string_view accelerator,
                             bool early);

// Records a stopped guest of a running machine (its status reads as the failure, guest_stop holds
// the panel's words); any other run state changes nothing.
void note_guest_state(VmShared& vm, const std::string& run_state);

}  // namespace machines
