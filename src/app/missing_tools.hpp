// The tools the program needs that are not where they belong: the rows of the missing-tools notice.
#pragma once

#include <string>
#include <vector>

#include "vm_profile/profile.hpp"

namespace app {

struct MissingTool {
    std::string label, role, page;
    std::string install;  // what to install, in the platform's words
};
// One row per tool whose location holds nothing, in table order (QEMU, qemu-img, virt-viewer,
// the desktop's opener, a file chooser where the system has none of its own); then, when some of
// the machines need them, the UEFI firmware files and the software TPM.
std::vector<MissingTool> missing_tools(const std::vector<vm_profile::VmProfile>& machines = {});

}  // namespace app
