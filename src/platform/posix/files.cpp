/*
 * Reads, fingerprints and replaces whole files through direct system calls. Replacement runs in a
 * fixed order: write a temporary file in the target's folder, set its mode, flush it, rename it
 * over the target, then flush the folder. Until the rename the target is untouched, and a failure
 * up to then removes the temporary file.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/errors.hpp"

namespace platform {

std::optional<FileSignature> file_signature(const std::filesystem::path& file) {
    struct stat st {};
    // stat follows links, so the signature is that of the link's target.
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    FileSignature s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return s;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        // A read error discards what was read so far, so a caller never gets part of a file as if
        // it were whole.
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

common::Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view content) {
    // The temporary name starts with a dot and has no ".json" extension, so no reader takes it for
    // the file itself.
    std::string tmpl = (file.parent_path() / ("." + file.filename().native() + ".XXXXXX")).native();
    // mkostemp writes the chosen name back into tmpl, which the later unlink and rename calls use.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return common::err(os_error());
    auto fail = [&](std::string why) -> common::Result<void> {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return common::err(std::move(why));
    };
    // mkostemp creates the file 0600; a profile is as readable as any file its owner writes.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this gives 0666 & ~022 = 0644.
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail(os_error());
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error());
        // write() may take only part of the data; the loop goes on with the rest.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must be on the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail(os_error());
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        return common::err(os_error());
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        auto e = os_error();
        ::unlink(tmpl.c_str());
        return common::err(e);
    }
    // The rename itself reaches the disk with the folder's own entry list.
    int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so failing to open or flush the folder is not
    // reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return common::success();
}

}  // namespace platform
