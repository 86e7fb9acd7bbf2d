// inotify: the kernel queues an event for every change, so an empty queue means nothing changed.
#include "platform/dir_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// The constructor stores the descriptor only once the folder's watch is in place, so a failed
// setup leaves fd at -1. Each changed() call drains the queue, which makes its answer relative to
// the previous call. Nothing resets broken, so a watch that reaches that state reports changes
// until it is replaced.
struct DirWatch::Impl {
    int fd = -1;
    bool broken = false;  // the folder went away or events were lost: report changes from now on
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

DirWatch::DirWatch(const std::filesystem::path& dir, Kind kind) : impl_(std::make_unique<Impl>()) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    constexpr std::uint32_t entries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const std::uint32_t mask = kind == Kind::Entries ? entries : entries | IN_MODIFY | IN_CLOSE_WRITE;
    if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
        ::close(fd);
        return;
    }
    impl_->fd = fd;
}

DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

// The null check covers a moved-from DirWatch, for which changed() then returns true.
bool DirWatch::valid() const { return impl_ && impl_->fd >= 0 && !impl_->broken; }

bool DirWatch::changed() {
    if (!valid()) return true;
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
        ssize_t n = ::read(impl_->fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) impl_->broken = true;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        any = true;
        for (ssize_t at = 0; at < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + at);
            // After IN_IGNORED the kernel sends nothing more for this watch, and without the flag
            // that silence would read as no change.
            if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) impl_->broken = true;
            // Records vary in length: the header is 16 bytes, so an event with len 16 advances by
            // 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return any || !valid();
}

}  // namespace platform
