#include "platform/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/errors.hpp"

namespace platform {

common::Result<void> create_new_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return common::err(os_error());
    ::close(fd);
    return common::success();
}

}  // namespace platform
