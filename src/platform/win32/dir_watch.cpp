// A change notification handle: the system signals it when the folder's entries change, so an
// unsignalled handle means nothing changed.
#include "platform/dir_watch.hpp"

#include "platform/win32/win.hpp"

namespace platform {

struct DirWatch::Impl {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool broken = false;  // the system stopped watching: report changes from now on
    ~Impl() {
        if (h != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(h);
    }
};

DirWatch::DirWatch(const std::filesystem::path& dir, Kind kind) : impl_(std::make_unique<Impl>()) {
    constexpr DWORD entries = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES;
    const DWORD what =
        kind == Kind::Entries ? entries : entries | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    impl_->h = ::FindFirstChangeNotificationW(win::wpath(dir), FALSE, what);
}

DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

bool DirWatch::valid() const { return impl_ && impl_->h != INVALID_HANDLE_VALUE && !impl_->broken; }

bool DirWatch::changed() {
    if (!valid()) return true;
    bool any = false;
    while (::WaitForSingleObject(impl_->h, 0) == WAIT_OBJECT_0) {
        any = true;
        if (!::FindNextChangeNotification(impl_->h)) {
            impl_->broken = true;
            break;
        }
    }
    return any || !valid();
}

}  // namespace platform
