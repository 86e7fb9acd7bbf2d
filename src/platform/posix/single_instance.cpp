// flock on a file, released by the kernel with the last descriptor; an AF_UNIX socket beside it.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/errors.hpp"
#include "platform/socket.hpp"

namespace platform {
namespace {

constexpr const char* LOCK_FILE = "instance.lock";
constexpr const char* SOCKET_FILE = "instance.sock";
// A request is a few bytes written at once: a sender slower than this is dropped, so that one
// stuck sender never keeps the others out for long.
constexpr int REQUEST_MS = 2000;

void close_fd(int fd) {
    if (fd != -1) ::close(fd);
}

// Waits until the descriptor is readable or the deadline passes; false on the deadline.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Reads one line of at most max bytes; none when the sender is too slow, too long or hangs up first.
std::optional<std::string> read_line(int fd, std::size_t max) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_MS);
    std::string line;
    char buf[256];
    while (line.size() <= max) {
        if (!readable_before(fd, deadline)) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        if (auto end = line.find('\n'); end != std::string::npos) {
            if (end > max || end + 1 != line.size()) return std::nullopt;  // one line, nothing after it
            line.resize(end);
            return line;
        }
    }
    return std::nullopt;
}

}  // namespace

common::Result<std::optional<InstanceLock>> InstanceLock::try_take(const std::filesystem::path& dir) {
    // Close-on-exec: a machine outliving the program must not keep the lock alive.
    int fd = ::open((dir / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return common::err(os_error());
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(fd));
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::optional<InstanceLock>();
        return common::err(os_error(e));
    }
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
    if (this != &o) {
        close_fd(static_cast<int>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() { close_fd(static_cast<int>(h_)); }

struct InstanceInbox::State {
    int listen_fd = -1;
    int wake_read = -1, wake_write = -1;  // close() writes a byte that ends every wait
    ~State() {
        close_fd(listen_fd);
        close_fd(wake_read);
        close_fd(wake_write);
    }
};

InstanceInbox::InstanceInbox(std::unique_ptr<State> s) : s_(std::move(s)) {}
InstanceInbox::InstanceInbox(InstanceInbox&&) noexcept = default;
InstanceInbox& InstanceInbox::operator=(InstanceInbox&&) noexcept = default;
InstanceInbox::~InstanceInbox() = default;

common::Result<InstanceInbox> InstanceInbox::open(const std::filesystem::path& dir) {
    auto path = dir / SOCKET_FILE;
    auto addr = unix_address(path);
    if (!addr) return std::move(addr).take_error();
    auto s = std::make_unique<State>();
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return common::err(os_error());
    s->wake_read = wake[0];
    s->wake_write = wake[1];
    s->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd < 0) return common::err(os_error());
    // A socket file left by a killed holder refuses the bind; the lock says nobody serves on it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return common::err(os_error());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, addr->path.data(), addr->path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr->path.size() + 1);
    if (::bind(s->listen_fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s->listen_fd, 8) != 0)
        return common::err(os_error());
    return InstanceInbox(std::move(s));
}

common::Result<std::string> InstanceInbox::next(std::size_t max, const Answer& answer) {
    for (;;) {
        pollfd p[2] = {{s_->listen_fd, POLLIN, 0}, {s_->wake_read, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::err(os_error());
        if (p[1].revents != 0) return common::err("the inbox is closed");
        int fd = ::accept4(s_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the caller went away before we took it
        auto line = read_line(fd, max);
        if (line) {
            // A few hundred bytes fit the socket's buffer whole: a caller that stopped reading
            // never holds this up.
            auto out = answer_line(answer, *line) + "\n";
            (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(fd);
        if (line) return std::move(*line);
    }
}

void InstanceInbox::close() {
    if (s_) (void)!::write(s_->wake_write, "x", 1);
}

common::Result<std::string> send_to_instance(const std::filesystem::path& dir, std::string_view line,
                                             std::chrono::milliseconds timeout) {
    auto addr = unix_address(dir / SOCKET_FILE);
    if (!addr) return std::move(addr).take_error();
    auto stream = UnixStream::create();
    if (!stream) return std::move(stream).take_error();
    if (auto set = stream->set_read_timeout(timeout); !set) return std::move(set).take_error();
    if (auto set = stream->set_write_timeout(timeout); !set) return std::move(set).take_error();
    if (auto connected = stream->connect(*addr); !connected) return std::move(connected).take_error();
    while (!line.empty()) {
        auto n = stream->write(line.data(), line.size());
        if (!n) return std::move(n).take_error();
        line.remove_prefix(*n);
    }
    std::string answer;
    char buf[256];
    while (answer.find('\n') == std::string::npos && answer.size() <= MAX_ANSWER) {
        auto n = stream->read(buf, sizeof buf);
        if (!n) return std::move(n).take_error();
        if (*n == 0) break;
        answer.append(buf, *n);
    }
    return answer_from_wire(answer);
}

}  // namespace platform
