// The machine that existed before profiles did, hand-launched from a disk image in the machines
// folder: given a profile once, the first time the program finds the image without one.
#pragma once

#include <filesystem>

#include "vm_profile/profile.hpp"

namespace vm_profile {

inline constexpr const char* LEGACY_NAME = "corvane-host";

// The profile the import writes.
VmProfile legacy_profile();

// Where the import is remembered: in the machines folder, outside the profiles folder, so no
// listing sees it and profile files stay as they always were.
std::filesystem::path legacy_import_marker();

// Writes the legacy profile when its disk image exists and nothing at all is at the profile's path,
// and only if that was never done (or a legacy profile never seen) before. A file that is there
// stays as it is, even one that does not parse. Failures leave things as they were, unreported.
void import_legacy_machine();

}  // namespace vm_profile
