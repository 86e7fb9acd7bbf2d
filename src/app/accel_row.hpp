// The machine's acceleration, changeable while it is stopped.
#pragma once

#include <optional>
#include <string>

#include "app/ui.hpp"
#include "platform/accel.hpp"
#include "vm_profile/profile.hpp"

namespace app {

// What the row says the choice comes to on this host ("Automatic — KVM on this host", …).
std::string acceleration_outcome(vm_profile::Acceleration a, const platform::Hypervisor& h);

// "Acceleration:" and, for a stopped machine, the three choices and what the current one comes to
// here; the one clicked, if any. A machine that runs shows its choice only.
std::optional<vm_profile::Acceleration> ui_acceleration_row(Ui& ui, const vm_profile::VmProfile& p,
                                                            const platform::Hypervisor& h);

}  // namespace app
