// AF_UNIX stream sockets through Winsock (Windows 10 1803 and later).
#include "platform/socket.hpp"

#include <winsock2.h>
#include <afunix.h>

#include <cstring>
#include <mutex>

#include "platform/win32/win.hpp"

namespace platform {
namespace {

// The class keeps handles as intptr_t with -1 for "none", which is what INVALID_SOCKET becomes
// when converted.
SOCKET as_socket(std::intptr_t h) { return static_cast<SOCKET>(h); }
std::intptr_t as_handle(SOCKET s) { return static_cast<std::intptr_t>(s); }

std::string last_error() { return win::os_error(static_cast<DWORD>(::WSAGetLastError())); }

// Winsock is started once for the whole process and left running.
common::Result<void> ensure_winsock() {
    // The static initialiser runs once even when several threads arrive together, and its result
    // is kept, so a failed start gives the same error on every later call. WSAStartup returns its
    // error code directly, hence the test on the value and no call to last_error().
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return common::err(win::os_error(static_cast<DWORD>(started)));
    return common::success();
}

sockaddr_un to_sockaddr(const UnixAddress& a) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // There is no length check here: the copy relies on unix_address having refused paths that do
    // not fit. The zeroed struct supplies the terminating null.
    std::memcpy(sa.sun_path, a.path.data(), a.path.size());
    return sa;
}

// The length covers the family field, the path and its null. A 9-byte path gives 2 + 9 + 1 = 12.
int address_length(const UnixAddress& a) { return static_cast<int>(offsetof(sockaddr_un, sun_path) + a.path.size() + 1); }

common::Result<void> set_timeout(std::intptr_t h, int opt, std::chrono::milliseconds t) {
    // Winsock takes this option as a DWORD of milliseconds, not as the timeval other systems use;
    // 0 means wait without limit.
    DWORD ms = static_cast<DWORD>(t.count());
    if (::setsockopt(as_socket(h), SOL_SOCKET, opt, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return common::err(last_error());
    return common::success();
}

common::Result<SOCKET> new_socket() {
    // No socket can be made before Winsock is started, so each creation passes through here first.
    if (auto up = ensure_winsock(); !up) return std::move(up).take_error();
    // Child processes must not inherit the socket: a copy held by one would keep the connection
    // open after this process closes its own.
    SOCKET s = ::WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return common::err(last_error());
    return s;
}

void close_socket(std::intptr_t h) {
    if (h != -1) ::closesocket(as_socket(h));
}

}  // namespace

// The address holds UTF-8 bytes, as Windows' AF_UNIX does.
common::Result<UnixAddress> unix_address(const std::filesystem::path& path) {
    // The strict conversion refuses an unpaired surrogate, which has no UTF-8 form.
    auto p = win::narrow_strict(path.native());
    if (!p) return common::err("path contains invalid UTF-8 characters");
    // The address is read as a null-terminated string, so an inner null would silently name a
    // different, shorter path.
    if (p->find('\0') != std::string::npos) return common::err("paths must not contain interior null bytes");
    // Equality is refused as well, to leave a byte for the null: with the 108-byte sun_path, 107
    // bytes is the longest path accepted.
    if (p->size() >= sizeof(sockaddr_un{}.sun_path)) return common::err("path must be shorter than SUN_LEN");
    return UnixAddress{*p};
}

common::Result<UnixStream> UnixStream::create() {
    auto s = new_socket();
    if (!s) return std::move(s).take_error();
    return UnixStream(as_handle(*s));
}

UnixStream& UnixStream::operator=(UnixStream&& o) noexcept {
    if (this != &o) {
        // The socket held until now is closed first, or it would leak; the source is then left at
        // -1 so that its destructor closes nothing.
        close_socket(h_);
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

UnixStream::~UnixStream() { close_socket(h_); }

common::Result<void> UnixStream::set_read_timeout(std::chrono::milliseconds t) { return set_timeout(h_, SO_RCVTIMEO, t); }
common::Result<void> UnixStream::set_write_timeout(std::chrono::milliseconds t) { return set_timeout(h_, SO_SNDTIMEO, t); }

common::Result<void> UnixStream::connect(const UnixAddress& addr) {
    sockaddr_un sa = to_sockaddr(addr);
    if (::connect(as_socket(h_), reinterpret_cast<sockaddr*>(&sa), address_length(addr)) != 0)
        return common::err(last_error());
    return common::success();
}

common::Result<UnixStream> UnixStream::try_clone() const {
    // The socket is described for this same process and reopened from that description. Both
    // handles refer to one connection, which lasts until both are closed, while shutdown_write on
    // either ends sending for both.
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(as_socket(h_), ::GetCurrentProcessId(), &info) != 0) return common::err(last_error());
    SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return common::err(last_error());
    return UnixStream(as_handle(s));
}

common::Result<std::size_t> UnixStream::read(char* buf, std::size_t len) {
    // recv takes an int, so a larger size_t could turn negative; the cap of 1 GiB only means a
    // shorter read.
    int want = static_cast<int>(std::min<std::size_t>(len, 1u << 30));
    int n = ::recv(as_socket(h_), buf, want, 0);
    if (n == SOCKET_ERROR) return common::err(last_error());
    // For a non-empty buffer, 0 means the peer has finished sending; it is passed on as a normal
    // result.
    return static_cast<std::size_t>(n);
}

common::Result<std::size_t> UnixStream::write(const char* buf, std::size_t len) {
    int want = static_cast<int>(std::min<std::size_t>(len, 1u << 30));
    int n = ::send(as_socket(h_), buf, want, 0);
    if (n == SOCKET_ERROR) return common::err(last_error());
    // Zero bytes accepted counts as an error, so a caller looping until its buffer is empty cannot
    // spin without progress.
    if (n == 0) return common::err("failed to write whole buffer");
    // The count may be less than `len`, since one call takes at most 1 GiB; the caller sends the
    // rest.
    return static_cast<std::size_t>(n);
}

common::Result<void> UnixStream::shutdown_write() {
    // The peer sees the end of the stream, while this side can still read its reply.
    if (::shutdown(as_socket(h_), SD_SEND) != 0) return common::err(last_error());
    return common::success();
}

common::Result<UnixListener> UnixListener::bind(const std::filesystem::path& path) {
    auto addr = unix_address(path);
    if (!addr) return std::move(addr).take_error();
    auto s = new_socket();
    if (!s) return std::move(s).take_error();
    // The listener owns the socket from here on, so the early return below closes it. The error
    // text is built before that destructor runs, so closing cannot overwrite the code.
    UnixListener l(as_handle(*s));
    sockaddr_un sa = to_sockaddr(*addr);
    // Binding creates the socket's file and fails if the path already exists.
    if (::bind(*s, reinterpret_cast<sockaddr*>(&sa), address_length(*addr)) != 0 || ::listen(*s, 16) != 0)
        return common::err(last_error());
    return l;
}

UnixListener::~UnixListener() { close(); }

common::Result<UnixStream> UnixListener::accept() {
    SOCKET s = ::accept(as_socket(h_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return common::err(last_error());
    return UnixStream(as_handle(s));
}

void UnixListener::close() {
    // The destructor calls this too, so closing twice must be harmless: the first call leaves -1
    // behind.
    if (h_ == -1) return;
    ::closesocket(as_socket(std::exchange(h_, -1)));
}

bool ip_port_free(IpProtocol protocol, bool loopback_only, std::uint16_t port) {
    // NotAllowed and Taken both give false. When no test socket can be made, the answer is true.
    return ip_port_bind(protocol, loopback_only, port) == PortBind::Free;
}

// Finds out by really binding the port on IPv4 and letting it go at once. The answer holds only
// for that moment: another program can take the port before the caller uses it.
PortBind ip_port_bind(IpProtocol protocol, bool loopback_only, std::uint16_t port) {
    if (!ensure_winsock()) return PortBind::Free;  // nothing to tell by; QEMU's own bind has the last word
    const bool tcp = protocol == IpProtocol::Tcp;
    SOCKET s = ::WSASocketW(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return PortBind::Free;
    // Without it Windows would let a second bind with SO_REUSEADDR take the port over.
    BOOL on = TRUE;
    (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = ::htons(port);
    // The test address has to match the intended use: a port can be in use on one address and free
    // on another.
    sa.sin_addr.s_addr = ::htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    // A port in a range the system excludes (Hyper-V, WinNAT) is refused with an access error.
    const int why = bound ? 0 : ::WSAGetLastError();
    // TCP must also be able to listen; UDP has no such step. `why` was read after the bind, before
    // later calls could change the last error, so it is 0 here and a failed listen ends as Taken.
    if (bound && tcp) bound = ::listen(s, 1) == 0;
    ::closesocket(s);
    if (bound) return PortBind::Free;
    return why == WSAEACCES ? PortBind::NotAllowed : PortBind::Taken;
}

// The owning process would take the IP helper's tables (GetExtendedTcpTable); not asked for yet.
std::optional<Pid> ip_port_holder(IpProtocol, std::uint16_t) { return std::nullopt; }

}  // namespace platform
