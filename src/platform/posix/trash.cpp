// The freedesktop.org trash: a "files" folder holding what was deleted and an "info" folder with
// one .trashinfo record per entry (its original path and the time it was deleted). The record is
// written first with O_EXCL, so it claims the entry's name; the file then moves in by rename on
// its own file system, never by copying, so a disk image of any size goes in at once.
#include "common/text.hpp"
#include "platform/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/posix/errors.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Far more than one name can collect; a bound all the same.
constexpr int MAX_NAMES = 10000;

struct Trash {
    fs::path dir;          // holds files/ and info/
    fs::path relative_to;  // empty: the record holds the absolute path
};

std::optional<dev_t> device_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

fs::path data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local" / "share";
}

// A folder of ours, made 0700 when missing; a link or another account's folder is refused.
common::Result<void> own_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return common::err(os_error());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return common::err(os_error());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return common::err(os_error(EPERM));
    return common::success();
}

common::Result<void> own_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    for (const auto& d : {dir, dir / "files", dir / "info"})
        if (auto made = own_dir(d); !made) return made;
    return common::success();
}

// The top of the mount holding `p`: the last folder upwards still on its device.
fs::path mount_top(const fs::path& p, dev_t dev) {
    fs::path at = p.parent_path();
    while (at.has_relative_path()) {
        auto up = device_of(at.parent_path());
        if (!up || *up != dev) break;
        at = at.parent_path();
    }
    return at;
}

// $topdir/.Trash/$uid when the administrator made $topdir/.Trash a sticky folder (not a link),
// else $topdir/.Trash-$uid.
common::Result<Trash> top_trash(const fs::path& top) {
    const std::string uid = std::to_string(::geteuid());
    struct stat st {};
    if (::lstat((top / ".Trash").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        auto dir = top / ".Trash" / uid;
        if (own_dirs(dir)) return Trash{dir, top};
    }
    auto dir = top / (".Trash-" + uid);
    if (auto made = own_dirs(dir); !made) return std::move(made).take_error();
    return Trash{dir, top};
}

common::Result<Trash> trash_for(const fs::path& file, dev_t dev) {
    auto home = data_home() / "Trash";
    std::error_code ec;
    fs::create_directories(home.parent_path(), ec);
    if (device_of(home.parent_path()) == dev) {
        if (auto made = own_dirs(home); !made) return std::move(made).take_error();
        return Trash{home, {}};
    }
    return top_trash(mount_top(file, dev));
}

// The path as a URI path: every byte but the unreserved ones and "/" written as %XX.
std::string escaped(const std::string& path) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) out += static_cast<char>(c);
        else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string record_text(const fs::path& original, const Trash& t) {
    std::string path = t.relative_to.empty() ? common::path_text(original) : common::path_text(original.lexically_relative(t.relative_to));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + escaped(path) + "\nDeletionDate=" + when + "\n";
}

std::string entry_name(const fs::path& file, int n) {
    if (n == 1) return common::path_text(file.filename());
    return common::path_text(file.stem()) + "." + std::to_string(n) + common::path_text(file.extension());
}

common::Result<void> write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return common::err(os_error());
        done += static_cast<std::size_t>(w);
    }
    return common::success();
}

// Moves without replacing: an entry already in files/ (left by another program) keeps its name.
int move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

common::Result<void> move_to_trash(const fs::path& file) {
    std::error_code ec;
    fs::path original = fs::absolute(file, ec).lexically_normal();
    if (ec) return common::err(ec.message());
    auto dev = device_of(original);
    if (!dev) return common::err(os_error());
    auto trash = trash_for(original, *dev);
    if (!trash) return std::move(trash).take_error();
    const std::string record = record_text(original, *trash);
    for (int n = 1; n <= MAX_NAMES; ++n) {
        const std::string name = entry_name(original, n);
        const fs::path info = trash->dir / "info" / (name + ".trashinfo");
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return common::err(os_error());
        auto written = write_all(fd, record);
        if (::close(fd) != 0 && written) written = common::err(os_error());
        if (!written) {
            ::unlink(info.c_str());
            return written;
        }
        int moved = move_no_replace(original, trash->dir / "files" / name);
        if (moved == 0) return common::success();
        ::unlink(info.c_str());
        if (moved != EEXIST) return common::err(os_error(moved));
    }
    return common::err(os_error(EEXIST));
}

}  // namespace platform
