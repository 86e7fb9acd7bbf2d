// The frame's profile list. Every frame must see changes on disk, but re-reading an unchanged
// folder twice a second costs a stat and a copy per machine; a folder watch tells when a read is due.
// Which folder holds the profiles is looked at again every few seconds, not every frame.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dir_watch.hpp"
#include "vm_profile/locations.hpp"
#include "vm_profile/profile.hpp"
#include "vm_profile/store.hpp"

namespace app {

using Profiles = std::vector<vm_profile::VmProfile>;

class ProfileList {
public:
    // The profiles as on disk now, in natural name order; shared, since most frames find them unchanged.
    std::shared_ptr<const Profiles> read();
    // The files of the folder that are not profiles, as of the last read.
    const std::vector<vm_profile::BrokenProfile>& broken() const { return broken_; }
    // True when the last read found any profile file, readable or not.
    bool any_file() const { return !cached_->empty() || !broken_.empty(); }
    // The machines folder the profiles come from, and why when it is an older one.
    const vm_profile::VmDirChoice& folder() const { return folder_; }

private:
    void reload();
    static constexpr auto FOLDER_RECHECK = std::chrono::seconds(2);
    std::filesystem::path dir_;
    vm_profile::VmDirChoice folder_;
    std::chrono::steady_clock::time_point dir_checked_;
    std::optional<platform::DirWatch> watch_;
    std::shared_ptr<const Profiles> cached_ = std::make_shared<const Profiles>();
    std::vector<vm_profile::BrokenProfile> broken_;
};

// The folders the machines' disks are in, watched for entries that come, go or are pointed
// elsewhere, so which machines share a disk is worked out again only then. Writes into the disks
// (a running machine's) are not changes here.
class DiskFolders {
public:
    // True when the disks' folders changed since the last call, or cannot all be watched. A new
    // list (another pointer) sets up the watches again and counts as a change.
    bool changed(const std::shared_ptr<const Profiles>& list);

private:
    static constexpr std::size_t MAX_WATCHES = 16;
    std::shared_ptr<const Profiles> list_;
    std::vector<platform::DirWatch> watches_;
    bool watchable_ = false;
};

}  // namespace app
