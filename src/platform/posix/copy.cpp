#include "platform/copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/posix/errors.hpp"

namespace platform {
namespace {

std::mutex g_observer_mutex;
std::function<void()> g_observer;

void notify_observer() {
    std::function<void()> observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer) observer();
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Plain read/write for one range, when the kernel cannot copy between these two files.
common::Result<void> copy_range_by_hand(int in, int out, off_t at, off_t len) {
    std::vector<char> buf(1 << 20);
    while (len > 0) {
        auto want = static_cast<std::size_t>(std::min<off_t>(len, static_cast<off_t>(buf.size())));
        ssize_t n = ::pread(in, buf.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::err(os_error());
        if (n == 0) return common::success();  // the source shrank; the final truncate sets the size
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return common::err(os_error());
            done += w;
        }
        at += n;
        len -= n;
    }
    return common::success();
}

bool kernel_copy_unsupported(int e) { return e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL; }

// Copies one data range inside the kernel; copy_file_range also shares blocks where it can.
common::Result<void> copy_range(int in, int out, off_t at, off_t len) {
    off_t in_off = at, out_off = at;
    while (len > 0) {
        ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, static_cast<std::size_t>(len), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && kernel_copy_unsupported(errno)) return copy_range_by_hand(in, out, in_off, len);
        if (n < 0) return common::err(os_error());
        if (n == 0) break;
        len -= n;
    }
    return common::success();
}

// Walks the source's data ranges (SEEK_DATA/SEEK_HOLE), so holes are skipped, never written.
common::Result<void> copy_data_ranges(int in, int out, off_t size) {
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0 && errno == EINVAL) return copy_range(in, out, at, size - at);  // no hole support
        if (data < 0) return common::err(os_error());
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return common::err(os_error());
        if (hole > size) hole = size;
        if (auto r = copy_range(in, out, data, hole - data); !r) return r;
        at = hole;
    }
    if (::ftruncate(out, size) != 0) return common::err(os_error());  // a trailing hole
    return common::success();
}

common::Result<void> copy_into(int in, int out, const struct stat& st) {
    if (::ioctl(out, FICLONE, in) == 0) return common::success();  // shared extents: instant, no space
    return copy_data_ranges(in, out, st.st_size);
}

}  // namespace

common::Result<void> copy_file_sparse(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return common::err(os_error());
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return common::err(os_error());
    if (!S_ISREG(st.st_mode)) return common::err(os_error(EINVAL));

    auto partial = to;
    partial += ".partial";
    ::unlink(partial.c_str());  // a left-over from an interrupted copy
    Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (out.fd < 0) return common::err(os_error());

    notify_observer();
    auto copied = copy_into(in.fd, out.fd, st);
    if (copied && ::close(std::exchange(out.fd, -1)) != 0) copied = common::err(os_error());
    if (copied && ::rename(partial.c_str(), to.c_str()) != 0) copied = common::err(os_error());
    if (!copied) ::unlink(partial.c_str());
    return copied;
}

namespace testing {
void set_copy_observer(std::function<void()> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}
}  // namespace testing

}  // namespace platform
