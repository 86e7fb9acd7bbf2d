/*
 * Wraps AF_UNIX stream sockets in owning objects and finds out whether an IP port can be bound and
 * which process holds it. Paths pass through unix_address first, because the later copy into a
 * sockaddr_un relies on its length check. Descriptors are opened close-on-exec, and -1 in h_ marks
 * an object that owns none. The port probe tries a real bind and drops it at once, while the
 * holder search matches socket inodes from /proc/net against the descriptor links under /proc.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/posix/errors.hpp"

namespace platform {
namespace {

// Copies without a bounds check, so the address must come from unix_address. The zeroed struct
// supplies the terminating null.
sockaddr_un to_sockaddr(const UnixAddress& a) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, a.path.data(), a.path.size());
    return sa;
}

// Splits the time into whole seconds and the remaining microseconds: 2500 ms becomes 2 s and
// 500000 us. Zero means no timeout to the kernel, so the call then blocks without limit.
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
    // Equality is refused too, since the terminating null needs the last byte: with Linux's
    // 108-byte sun_path the longest path is 107 bytes.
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
        // Leaving -1 in the source keeps its destructor from closing the descriptor that now
        // belongs here.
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
    // Counts the bytes before sun_path, the path and its null: on Linux "/run/a" gives 2 + 6 + 1 =
    // 9.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.path.size() + 1);
    for (;;) {
        if (::connect(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&sa), len) == 0) return common::success();
        if (errno != EINTR) return common::err(os_error());
    }
}

common::Result<UnixStream> UnixStream::try_clone() const {
    // The copy gets the lowest free number from 3 up, so it never lands on a standard stream. Both
    // descriptors refer to one socket, so timeouts and a shutdown set through either affect both.
    int fd = ::fcntl(static_cast<int>(h_), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return common::err(os_error());
    return UnixStream(fd);
}

common::Result<std::size_t> UnixStream::read(char* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(h_), buf, len, 0);
        // Zero is a success: for a non-empty buffer it means the peer has finished sending. An
        // expired read timeout comes back as an error instead.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return common::err(os_error());
    }
}

common::Result<std::size_t> UnixStream::write(const char* buf, std::size_t len) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
        // ends the process. The count may be less than len, so callers must loop over the rest.
        ssize_t n = ::send(static_cast<int>(h_), buf, len, MSG_NOSIGNAL);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return common::err("failed to write whole buffer");
        if (errno != EINTR) return common::err(os_error());
    }
}

// Ends only the sending side: the peer reads end of stream, and its answer can still be read here.
common::Result<void> UnixStream::shutdown_write() {
    if (::shutdown(static_cast<int>(h_), SHUT_WR) != 0) return common::err(os_error());
    return common::success();
}

common::Result<UnixListener> UnixListener::bind(const std::filesystem::path& path) {
    auto addr = unix_address(path);
    if (!addr) return std::move(addr).take_error();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::err(os_error());
    // From here the listener owns the descriptor, so the error return below closes it through the
    // destructor.
    UnixListener l(fd);
    sockaddr_un sa = to_sockaddr(*addr);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr->path.size() + 1);
    // An existing file at the path makes bind fail; unlike InstanceInbox::open, nothing here
    // removes it first.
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

// The shutdown comes first because on Linux closing alone does not wake a thread already blocked
// in accept. Setting h_ to -1 makes a second call, or the destructor after it, do nothing.
void UnixListener::close() {
    if (h_ == -1) return;
    ::shutdown(static_cast<int>(h_), SHUT_RDWR);
    ::close(static_cast<int>(std::exchange(h_, -1)));
}

bool ip_port_free(IpProtocol protocol, bool loopback_only, std::uint16_t port) {
    return ip_port_bind(protocol, loopback_only, port) == PortBind::Free;
}

// The result holds only for the moment of the probe, as the port is released again before
// returning.
PortBind ip_port_bind(IpProtocol protocol, bool loopback_only, std::uint16_t port) {
    const bool tcp = protocol == IpProtocol::Tcp;
    int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return PortBind::Free;  // nothing to tell by; QEMU's own bind then has the last word
    // QEMU sets SO_REUSEADDR on its TCP listeners, so a closing connection does not block it. For
    // UDP the option would let this bind share a port that is already taken.
    int on = 1;
    if (tcp) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    // Saved before later calls can overwrite errno. A failed listen leaves this at 0 and so is
    // reported as Taken.
    const int why = bound ? 0 : errno;
    // Linux lets two SO_REUSEADDR sockets bind the same port while neither listens, so for TCP the
    // clash may show only here.
    if (bound && tcp) bound = ::listen(fd, 1) == 0;
    ::close(fd);
    if (bound) return PortBind::Free;
    return why == EACCES || why == EPERM ? PortBind::NotAllowed : PortBind::Taken;
}

namespace {

// The socket inodes bound to the port in one of /proc/net's tables: listening ones for TCP,
// every one for UDP.
void inodes_on_port(const char* table, bool tcp, std::uint16_t port, std::vector<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is hexadecimal after the last colon: "0100007F:1F90" yields 8080.
        unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        // Inode 0 marks an entry with no socket behind it, such as a connection in TIME_WAIT, so
        // no process could be matched to it.
        if (p != port || inode == "0") continue;
        if (tcp && state != "0A") continue;  // TCP_LISTEN
        out.push_back(inode);
    }
}

}  // namespace

// Only the port is compared, not the local address. The result is empty when no socket matches or
// when the holder's descriptors cannot be read.
std::optional<Pid> ip_port_holder(IpProtocol protocol, std::uint16_t port) {
    const bool tcp = protocol == IpProtocol::Tcp;
    std::vector<std::string> inodes;
    inodes_on_port(tcp ? "/proc/net/tcp" : "/proc/net/udp", tcp, port, inodes);
    // A dual-stack IPv6 socket also takes IPv4 traffic but is listed only in this table.
    inodes_on_port(tcp ? "/proc/net/tcp6" : "/proc/net/udp6", tcp, port, inodes);
    if (inodes.empty()) return std::nullopt;
    std::vector<std::string> links;
    for (const auto& i : inodes) links.push_back("socket:[" + i + "]");
    DIR* procs = ::opendir("/proc");
    if (!procs) return std::nullopt;
    std::optional<Pid> found;
    while (!found) {
        dirent* e = ::readdir(procs);
        if (!e) break;
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());  // another account's process is not readable
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            char target[64];
            auto n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            // readlinkat adds no terminating null, so the length comes from n. A target cut off at
            // 63 bytes is longer than any socket link and cannot match by mistake.
            std::string_view link(target, static_cast<std::size_t>(n));
            if (std::find(links.begin(), links.end(), link) != links.end()) {
                found = static_cast<Pid>(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(procs);
    return found;
}

}  // namespace platform
