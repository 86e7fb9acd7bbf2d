#include "app/profile_list.hpp"

#include "vm_profile/locations.hpp"
#include "vm_profile/store.hpp"

namespace app {

const std::vector<vm_profile::VmProfile>& ProfileList::read() {
    const auto now = std::chrono::steady_clock::now();
    std::filesystem::path dir = dir_;
    if (!watch_ || now - dir_checked_ >= FOLDER_RECHECK) {
        dir = vm_profile::profiles_dir();
        dir_checked_ = now;
    }
    bool due = dir != dir_ || !watch_ || !watch_->valid();
    if (due) {
        // Watch first, then read: a change made in between is then seen on the next frame.
        dir_ = dir;
        watch_.emplace(dir);
        cached_ = vm_profile::list();
        return cached_;
    }
    if (watch_->changed()) cached_ = vm_profile::list();
    return cached_;
}

}  // namespace app
