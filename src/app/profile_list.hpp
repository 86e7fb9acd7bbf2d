// The frame's profile list. Every frame must see changes on disk, but re-reading an unchanged
// folder twice a second costs a stat and a copy per machine; a folder watch tells when a read is due.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/dir_watch.hpp"
#include "vm_profile/profile.hpp"

namespace app {

class ProfileList {
public:
    // The profiles as on disk now, sorted by name.
    const std::vector<vm_profile::VmProfile>& read();

private:
    std::filesystem::path dir_;
    std::optional<platform::DirWatch> watch_;
    std::vector<vm_profile::VmProfile> cached_;
};

}  // namespace app
