#include "app/profile_list.hpp"

#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace app {

void ProfileList::reload() {
    auto all = vm_profile::list_all();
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

}  // namespace app
