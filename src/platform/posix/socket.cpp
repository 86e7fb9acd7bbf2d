#include "platform/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/errors.hpp"

namespace platform {
namespace {

sockaddr_un to_sockaddr(const UnixAddress& a) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, a.path.data(), a.path.size());
    return sa;
}

common::Result<void> set_timeout(std::intptr_t h, int opt, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    if (::setsockopt(static_cast<int>(h), SOL_SOCKET, opt, &tv, sizeof tv) != 0) return common::err(os_error());
    return common::success();
}

}  // namespace

common::Result<UnixAddress> unix_address(const std::filesystem::path& path) {
    const std::string& p = path.native();
    if (p.find('\0') != std::string::npos) return common::err("paths must not contain interior null bytes");
    if (p.size() >= sizeof(sockaddr_un{}.sun_path))
        return common::err("path must be shorter than SUN_LEN");
    return UnixAddress{p};
}

common::Result<UnixStream> UnixStream::create() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::err(os_error());
    return UnixStream(fd);
}

UnixStream& UnixStream::operator=(UnixStream&& o) noexcept {
    if (this != &o) {
        if (h_ != -1) ::close(static_cast<int>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

UnixStream::~UnixStream() {
    if (h_ != -1) ::close(static_cast<int>(h_));
}

common::Result<void> UnixStream::set_read_timeout(std::chrono::milliseconds t) { return set_timeout(h_, SO_RCVTIMEO, t); }
common::Result<void> UnixStream::set_write_timeout(std::chrono::milliseconds t) { return set_timeout(h_, SO_SNDTIMEO, t); }

common::Result<void> UnixStream::connect(const UnixAddress& addr) {
    sockaddr_un sa = to_sockaddr(addr);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.path.size() + 1);
    for (;;) {
        if (::connect(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&sa), len) == 0) return common::success();
        if (errno != EINTR) return common::err(os_error());
    }
}

common::Result<UnixStream> UnixStream::try_clone() const {
    int fd = ::fcntl(static_cast<int>(h_), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return common::err(os_error());
    return UnixStream(fd);
}

common::Result<std::size_t> UnixStream::read(char* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(h_), buf, len, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return common::err(os_error());
    }
}

common::Result<std::size_t> UnixStream::write(const char* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::send(static_cast<int>(h_), buf, len, MSG_NOSIGNAL);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return common::err("failed to write whole buffer");
        if (errno != EINTR) return common::err(os_error());
    }
}

common::Result<void> UnixStream::shutdown_write() {
    if (::shutdown(static_cast<int>(h_), SHUT_WR) != 0) return common::err(os_error());
    return common::success();
}

common::Result<UnixListener> UnixListener::bind(const std::filesystem::path& path) {
    auto addr = unix_address(path);
    if (!addr) return std::move(addr).take_error();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::err(os_error());
    UnixListener l(fd);
    sockaddr_un sa = to_sockaddr(*addr);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr->path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 16) != 0) return common::err(os_error());
    return l;
}

UnixListener::~UnixListener() { close(); }

common::Result<UnixStream> UnixListener::accept() {
    for (;;) {
        int fd = ::accept4(static_cast<int>(h_), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UnixStream(fd);
        if (errno != EINTR) return common::err(os_error());
    }
}

void UnixListener::close() {
    if (h_ == -1) return;
    ::shutdown(static_cast<int>(h_), SHUT_RDWR);
    ::close(static_cast<int>(std::exchange(h_, -1)));
}

}  // namespace platform
