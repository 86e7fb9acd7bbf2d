/*
 * Keeps the profile list current through folder watches, so an unchanged folder is not read again.
 * Each reload publishes a new list pointer, which DiskFolders takes as its cue to rebuild its own
 * watches. Without a valid watch, the list is re-read, or a change reported, on each call.
 */
#include "app/profile_list.hpp"

#include <set>

#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace app {

void ProfileList::reload() {
    auto all = vm_profile::list_all();
    // A new vector, not an edit in place, so callers still holding the old list keep it intact.
    cached_ = std::make_shared<const Profiles>(std::move(all.profiles));
    broken_ = std::move(all.broken);
}

std::shared_ptr<const Profiles> ProfileList::read() {
    const auto now = std::chrono::steady_clock::now();
    bool due = !watch_ || !watch_->valid();
    if (!watch_ || now - dir_checked_ >= FOLDER_RECHECK) {
        dir_checked_ = now;
        folder_ = vm_profile::vm_dir_choice();
        if (auto dir = folder_.dir / "profiles"; dir != dir_) {
            dir_ = std::move(dir);
            due = true;
        }
    }
    if (due) {
        // Watch first, then read: a change made in between is then seen on the next frame.
        watch_.emplace(dir_);
        reload();
    } else if (watch_->changed()) {
        reload();
    }
    return cached_;
}

bool DiskFolders::changed(const std::shared_ptr<const Profiles>& list) {
    // Holding list_ keeps the old list alive, so a new one cannot reuse its address and pass for
    // it.
    if (list != list_) {
        list_ = list;
        std::set<std::filesystem::path> folders;
        for (const auto& p : *list) folders.insert(p.qcow2_path.lexically_normal().parent_path());
        watches_.clear();
        // Disks in one folder count once; with 17 folders none is watched and each later call
        // returns true.
        watchable_ = folders.size() <= MAX_WATCHES;
        for (const auto& f : folders) {
            if (!watchable_) break;
            watches_.emplace_back(f, platform::DirWatch::Kind::Entries);
            watchable_ = watches_.back().valid();
        }
        if (!watchable_) watches_.clear();
        return true;
    }
    if (!watchable_) return true;
    bool any = false;
    for (auto& w : watches_) any = w.changed() || any;  // every queue drained
    return any;
}

}  // namespace app
