// The machine's firmware, changeable while it is stopped.
#pragma once

#include <optional>

#include "app/ui.hpp"
#include "vm_profile/profile.hpp"

namespace app {

inline constexpr const char* FIRMWARE_WARNING =
    "⚠  A guest installed under one firmware may not boot after a change: BIOS installs boot from the disk's "
    "first sector, UEFI installs from an EFI system partition.";

// The three firmware choices on one line, the current one selected; the one clicked, if any.
std::optional<vm_profile::Firmware> firmware_choices(Ui& ui, vm_profile::Firmware current, std::string_view id);

// "Firmware:" and, for a stopped machine, the choices and the warning; a click starts the
// "Change firmware" job. A machine that runs, or whose firmware is being changed, shows its
// firmware only.
void ui_firmware_row(Ui& ui, const vm_profile::VmProfile& p);

}  // namespace app
