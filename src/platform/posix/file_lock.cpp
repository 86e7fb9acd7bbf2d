/*
 * Takes whole-file locks without waiting, either to probe for other holders or to keep a shared
 * one. The lock belongs to the open descriptor, so ReadHold keeps that descriptor open for its
 * lifetime and closing it is what unlocks.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/errors.hpp"

namespace platform {
namespace {

// Open-file-description locks, the kind QEMU takes on its images.
bool ofd_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

bool can_open_exclusively(const std::filesystem::path& file) {
    // A write lock needs a descriptor open for writing, so a file this user may not write also
    // answers false.
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ofd_lock(fd, F_WRLCK);
    ::close(fd);  // releases the lock with the description
    return free;
}

common::Result<ReadHold> ReadHold::acquire(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::err(os_error());
    // Read locks coexist, so several holds on one file are possible.
    if (!ofd_lock(fd, F_RDLCK)) {
        auto e = os_error();
        ::close(fd);
        return common::err(e);
    }
    ReadHold h;
    h.h_ = fd;
    return h;
}

ReadHold::ReadHold(ReadHold&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
ReadHold& ReadHold::operator=(ReadHold&& o) noexcept {
    if (this != &o) {
        // The hold being replaced is given up before the new one is taken over.
        if (h_ != -1) ::close(static_cast<int>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}
ReadHold::~ReadHold() {
    if (h_ != -1) ::close(static_cast<int>(h_));
}

}  // namespace platform
