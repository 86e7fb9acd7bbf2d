#include "platform/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/errors.hpp"

namespace platform {

common::Result<void> create_new_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return common::err(os_error());
    // The umask can only take bits away from 0600, never open the file to others; this puts back
    // the owner's own bits a strict umask removed, so the disk tool can still write the image.
    if (::fchmod(fd, 0600) != 0) {
        auto e = os_error();
        ::close(fd);
        ::unlink(file.c_str());
        return common::err(e);
    }
    ::close(fd);
    return common::success();
}

}  // namespace platform
