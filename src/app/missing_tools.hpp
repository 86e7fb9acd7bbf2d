// The tools the program needs that are not where they belong: the rows of the missing-tools notice.
#pragma once

#include <string>
#include <vector>

#include "vm_profile/profile.hpp"

namespace app {

struct MissingTool {
    std::string label, role, page;
};
// One row per tool whose fixed location holds nothing, in table order; then, when some of the
// machines need them, the UEFI firmware files and the software TPM.
std::vector<MissingTool> missing_tools(const std::vector<vm_profile::VmProfile>& machines = {});

}  // namespace app
