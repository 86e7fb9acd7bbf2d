#include "platform/copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/posix/errors.hpp"
#include "platform/random.hpp"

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

// Counts the data moved and asks the caller's callback whether to go on.
class Advance {
public:
    Advance(const CopyProgress& callback, std::uint64_t total) : callback_(callback), total_(total) {}
    // False when the copy is to stop.
    bool moved(std::uint64_t bytes) {
        done_ += bytes;
        return !callback_ || callback_(std::min(done_, total_), total_);
    }

private:
    const CopyProgress& callback_;
    std::uint64_t done_ = 0;
    std::uint64_t total_;
};

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Plain read/write for one range, when the kernel cannot copy between these two files.
common::Result<void> copy_range_by_hand(int in, int out, off_t at, off_t len, Advance& advance) {
    std::vector<char> buf(1 << 20);
    std::uint64_t unreported = 0;
    while (len > 0) {
        auto want = static_cast<std::size_t>(std::min<off_t>(len, static_cast<off_t>(buf.size())));
        ssize_t n = ::pread(in, buf.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::err(os_error());
        if (n == 0) break;  // the source shrank; the final truncate sets the size
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return common::err(os_error());
            done += w;
        }
        at += n;
        len -= n;
        unreported += static_cast<std::uint64_t>(n);
        if (unreported >= COPY_CHUNK) {
            if (!advance.moved(std::exchange(unreported, 0))) return common::err(os_error(ECANCELED));
        }
    }
    if (unreported > 0 && !advance.moved(unreported)) return common::err(os_error(ECANCELED));
    return common::success();
}

bool kernel_copy_unsupported(int e) { return e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL; }

// Copies one data range inside the kernel, a chunk at a time so the copy can report and stop;
// copy_file_range also shares blocks where it can.
common::Result<void> copy_range(int in, int out, off_t at, off_t len, Advance& advance) {
    off_t in_off = at, out_off = at;
    while (len > 0) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(len, static_cast<off_t>(COPY_CHUNK)));
        ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && kernel_copy_unsupported(errno)) return copy_range_by_hand(in, out, in_off, len, advance);
        if (n < 0) return common::err(os_error());
        if (n == 0) break;
        len -= n;
        if (!advance.moved(static_cast<std::uint64_t>(n))) return common::err(os_error(ECANCELED));
    }
    return common::success();
}

// The bytes of data in the file, holes left out; the whole size where holes cannot be told.
std::uint64_t data_bytes(int in, off_t size) {
    std::uint64_t total = 0;
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        if (data < 0) return total + static_cast<std::uint64_t>(size - at);
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        total += static_cast<std::uint64_t>(hole - data);
        at = hole;
    }
    return total;
}

// Walks the source's data ranges (SEEK_DATA/SEEK_HOLE), so holes are skipped, never written.
common::Result<void> copy_data_ranges(int in, int out, off_t size, Advance& advance) {
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0 && errno == EINVAL) return copy_range(in, out, at, size - at, advance);  // no hole support
        if (data < 0) return common::err(os_error());
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return common::err(os_error());
        if (hole > size) hole = size;
        if (auto r = copy_range(in, out, data, hole - data, advance); !r) return r;
        at = hole;
    }
    if (::ftruncate(out, size) != 0) return common::err(os_error());  // a trailing hole
    return common::success();
}

common::Result<void> copy_into(int in, int out, const struct stat& st, const CopyProgress& progress) {
    const std::uint64_t total = progress ? data_bytes(in, st.st_size) : 0;
    Advance advance(progress, total);
    if (!advance.moved(0)) return common::err(os_error(ECANCELED));
    if (::ioctl(out, FICLONE, in) == 0) {  // shared extents: instant, no space
        if (!advance.moved(total)) return common::err(os_error(ECANCELED));
        return common::success();
    }
    return copy_data_ranges(in, out, st.st_size, advance);
}

// A hidden name beside `to` that nothing has, created exclusively and open to the owner alone
// (the umask can only narrow 0600), so the data is never readable by others while it arrives and
// nothing already in the folder is removed or written through.
common::Result<void> open_temporary_beside(const std::filesystem::path& to, std::filesystem::path& name, int& fd) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint32_t tag = 0;
        random_bytes(&tag, sizeof tag);
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x.partial", static_cast<unsigned>(tag));
        name = to.parent_path() / ("." + to.filename().native() + suffix);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return common::success();
        if (errno != EEXIST) return common::err(os_error());
    }
    return common::err(os_error(EEXIST));
}

// Fills a temporary file beside `to` with the whole of `from`, gives it the source's permission
// bits (or keeps it owner-only), then lets `place` put it where it belongs. A failure anywhere
// removes the temporary file.
template <class Place>
common::Result<void> copy_through_temporary(const std::filesystem::path& from, const std::filesystem::path& to,
                                            bool source_mode, const CopyProgress& progress, Place place) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return common::err(os_error());
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return common::err(os_error());
    if (!S_ISREG(st.st_mode)) return common::err(os_error(EINVAL));

    std::filesystem::path partial;
    int fd = -1;
    if (auto opened = open_temporary_beside(to, partial, fd); !opened) return opened;
    Fd out(fd);

    notify_observer();
    auto copied = copy_into(in.fd, out.fd, st, progress);
    if (copied && ::fchmod(out.fd, source_mode ? st.st_mode & 0777 : 0600) != 0) copied = common::err(os_error());
    if (copied && ::close(std::exchange(out.fd, -1)) != 0) copied = common::err(os_error());
    if (copied) copied = place(partial);
    if (!copied) ::unlink(partial.c_str());
    return copied;
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

// The file at the name itself, never a link's target; none when there is no such file.
std::optional<Identity> identity_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// Puts the finished copy at the claim's name. The two names are exchanged rather than the copy
// renamed over the claim: a rename that replaces a file makes ext4 write the whole new file out
// before it returns (its guard for programs that rewrite a file without fsync), which made a
// copy onto a claim take half as long again as a copy to a fresh name. After the exchange the
// claim sits at the temporary name and is removed there; had something replaced the claim in
// between, the names are exchanged back and nothing of the other file is touched. File systems
// without the exchange get the plain rename.
common::Result<void> swap_into_claim(const std::filesystem::path& partial, const std::filesystem::path& claim,
                                     const Identity& ours) {
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, claim.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return common::err(os_error());
        if (::rename(partial.c_str(), claim.c_str()) != 0) return common::err(os_error());
        return common::success();
    }
    if (identity_of(partial) != ours) {
        ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, claim.c_str(), RENAME_EXCHANGE);
        return common::err(os_error(EEXIST));
    }
    ::unlink(partial.c_str());
    return common::success();
}

}  // namespace

common::Result<void> copy_file_sparse(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const CopyProgress& progress) {
    return copy_through_temporary(from, to, true, progress, [&](const std::filesystem::path& partial) -> common::Result<void> {
        if (::rename(partial.c_str(), to.c_str()) != 0) return common::err(os_error());
        return common::success();
    });
}

// The finished copy is renamed over the claim rather than moved in with RENAME_NOREPLACE: the
// claim keeps the name taken for the whole copy, so a second backup in the same second sees it
// and chooses another name from the start, and plain rename works on every file system. What it
// replaces is checked to be the claim found at the start, so nothing else is ever overwritten.
common::Result<void> copy_file_onto_claim(const std::filesystem::path& from, const std::filesystem::path& claim,
                                          const CopyProgress& progress) {
    auto ours = identity_of(claim);
    if (!ours) return common::err(os_error(EEXIST));
    auto onto_claim = [&](const std::filesystem::path& partial) -> common::Result<void> {
        if (identity_of(claim) != ours) return common::err(os_error(EEXIST));
        return swap_into_claim(partial, claim, *ours);
    };
    auto copied = copy_through_temporary(from, claim, false, progress, onto_claim);
    if (!copied && identity_of(claim) == ours) ::unlink(claim.c_str());
    return copied;
}

// Exchanged as a copy onto a claim is: a rename over the empty claim would make ext4 write the
// whole finished file out before it returns.
common::Result<void> move_onto_claim(const std::filesystem::path& finished, const std::filesystem::path& claim) {
    struct stat st {};
    if (::lstat(claim.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return common::err(os_error(EEXIST));
    return swap_into_claim(finished, claim, Identity{st.st_dev, st.st_ino});
}

bool is_cancelled_error(std::string_view error) { return error == os_error(ECANCELED); }

namespace testing {
void set_copy_observer(std::function<void()> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}
}  // namespace testing

}  // namespace platform
