// AF_UNIX stream sockets with read and write time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace platform {

struct UnixAddress {
    std::string path;  // fits the system's address structure
};

common::Result<UnixAddress> unix_address(const std::filesystem::path& path);

class UnixStream {
public:
    static common::Result<UnixStream> create();

    UnixStream(UnixStream&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
    UnixStream& operator=(UnixStream&& o) noexcept;
    UnixStream(const UnixStream&) = delete;
    ~UnixStream();

    common::Result<void> set_read_timeout(std::chrono::milliseconds t);
    common::Result<void> set_write_timeout(std::chrono::milliseconds t);
    common::Result<void> connect(const UnixAddress& addr);
    // A second handle on the same connection (time-outs are shared with it).
    common::Result<UnixStream> try_clone() const;
    // Bytes read, 0 at the end of the stream. Interrupted calls are retried.
    common::Result<std::size_t> read(char* buf, std::size_t len);
    // Bytes written (at least one on success). Interrupted calls are retried.
    common::Result<std::size_t> write(const char* buf, std::size_t len);
    // Ends this side's sending: the peer reads the end of the stream, this side can still read.
    common::Result<void> shutdown_write();

private:
    friend class UnixListener;
    explicit UnixStream(std::intptr_t h) : h_(h) {}
    std::intptr_t h_ = -1;
};

// A listening socket; the fake monitor of the tests serves on one.
class UnixListener {
public:
    static common::Result<UnixListener> bind(const std::filesystem::path& path);
    UnixListener(UnixListener&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
    UnixListener(const UnixListener&) = delete;
    ~UnixListener();
    common::Result<UnixStream> accept();
    // Unblocks a pending accept and refuses further connections.
    void close();

private:
    explicit UnixListener(std::intptr_t h) : h_(h) {}
    std::intptr_t h_ = -1;
};

// IP ports of this host, bound as QEMU binds its console and forwards: on the loopback address
// or on every IPv4 address.
enum class IpProtocol { Tcp, Udp };

// Whether the port could be bound there now: nothing listens on it (TCP) or holds it (UDP), or
// the system does not let this account bind it at all (a port below 1024 without the privilege
// to, a range Windows keeps for itself). A TCP port whose last connection is only closing counts
// as free, as it does for QEMU.
enum class PortBind { Free, Taken, NotAllowed };
PortBind ip_port_bind(IpProtocol protocol, bool loopback_only, std::uint16_t port);
bool ip_port_free(IpProtocol protocol, bool loopback_only, std::uint16_t port);

// The process that holds the port, when the system shows it to this account (on Linux only the
// account's own processes can be told); none otherwise.
std::optional<Pid> ip_port_holder(IpProtocol protocol, std::uint16_t port);

}  // namespace platform
