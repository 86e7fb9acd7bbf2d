/*
 * Creates, checks and lists folders and writes files that other accounts must not open. The checks
 * share one routine, which opens an entry without following a link and then judges and repairs it
 * through that descriptor. Folder creation falls back to the same routine when the folder itself
 * was not newly made. A process-wide injected result, guarded by a mutex, can replace the outcome
 * of these checks; writing and listing ignore it.
 */
#include "platform/secure_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <ctime>
#include <mutex>
#include <system_error>

#include "common/text.hpp"
#include "platform/posix/errors.hpp"

namespace platform {
namespace {

std::mutex g_fault_mutex;
std::optional<LockDown> g_fault;

std::optional<LockDown> injected_fault() {
    std::lock_guard lock(g_fault_mutex);
    return g_fault;
}

// The entry itself (never a link's target) must belong to us and be closed to everyone else.
LockDown check_private(const std::filesystem::path& p, bool dir) {
    if (auto fault = injected_fault()) return *fault;
    // O_NOFOLLOW makes a link in the last path component fail here. Everything after works on the
    // descriptor, so a rename in between cannot swap the entry being checked.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (dir ? O_DIRECTORY : 0));
    if (fd < 0) return {LockDown::Kind::CouldNotRun, os_error()};
    struct stat st {};
    // Stays at its default when every test passes. A file with mode 0644 gives 0644 & 077 = 044,
    // so it is set to 0600; mode 0600 gives 0 and skips the fchmod.
    LockDown result;
    if (::fstat(fd, &st) != 0) {
        result = {LockDown::Kind::CouldNotRun, os_error()};
    } else if (st.st_uid != ::geteuid()) {
        result = {LockDown::Kind::Refused, common::path_text(p) + " is owned by another account (uid " + std::to_string(st.st_uid) + ")"};
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, dir ? 0700 : 0600) != 0) {
        result = {LockDown::Kind::Refused, "could not remove access for other accounts: " + os_error()};
    } else if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
        // The mode is read again because a file system may accept the chmod without applying it.
        result = {LockDown::Kind::Refused, common::path_text(p) + " is still open to other accounts"};
    }
    ::close(fd);
    return result;
}

}  // namespace

common::Result<void> create_dir_all(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return common::err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return common::success();
}

LockDown lock_down_dir(const std::filesystem::path& dir) { return check_private(dir, true); }
LockDown lock_down_file(const std::filesystem::path& file) { return check_private(file, false); }

// Each missing folder is made 0700 in the mkdir itself (the umask can only narrow it), so there
// is no moment in which another account could open it.
common::Result<LockDown> create_private_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;  // nearest the folder first
    struct stat st {};
    // lstat counts a dangling link as present, so it ends the walk. With only /a existing, /a/b/c
    // collects /a/b/c, then /a/b.
    for (auto p = dir; !p.empty() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
        if (errno != ENOENT) return common::err(os_error());
        missing.push_back(p);
        // The root is its own parent, so the walk would never end without this.
        if (p == p.parent_path()) break;
    }
    bool made = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Overwritten each round, so it finally tells whether the last folder, dir itself, was
        // made here.
        made = ::mkdir(it->c_str(), 0700) == 0;
        if (!made && errno != EEXIST) return common::err(os_error());
    }
    if (!made) return check_private(dir, true);  // someone's folder, or a link: checked as ever
    if (auto fault = injected_fault()) return *fault;
    return LockDown{};
}

std::vector<FolderEntry> list_folder(const std::filesystem::path& dir) {
    std::vector<FolderEntry> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    std::time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Entries that vanished since readdir are skipped.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FolderEntry entry;
        entry.name = std::move(name);
        entry.kind = S_ISREG(st.st_mode)   ? FolderEntry::Kind::File
                     : S_ISLNK(st.st_mode) ? FolderEntry::Kind::Link
                     : S_ISDIR(st.st_mode) ? FolderEntry::Kind::Folder
                                           : FolderEntry::Kind::Other;
        entry.own = st.st_uid == ::geteuid();
        // Negative when the modification time lies in the future.
        entry.age = std::chrono::seconds(now - st.st_mtime);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

common::Result<void> write_private_file(const std::filesystem::path& file, std::string_view content) {
    // An old file (or a link planted in its place) is removed, never written through.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return common::err(os_error());
    // O_EXCL fails if something took the name again after the unlink.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return common::err(os_error());
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close and unlink may change errno.
            auto e = os_error();
            ::close(fd);
            ::unlink(file.c_str());
            return common::err(e);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report a delayed write error, so the file is removed then too.
    if (::close(fd) != 0) {
        auto e = os_error();
        ::unlink(file.c_str());
        return common::err(e);
    }
    return common::success();
}

void remove_file_quietly(const std::filesystem::path& file) { ::unlink(file.c_str()); }

namespace testing {
// An empty optional brings the real checks back.
void set_lock_down_fault(std::optional<LockDown> fault) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(fault);
}
}  // namespace testing

}  // namespace platform
