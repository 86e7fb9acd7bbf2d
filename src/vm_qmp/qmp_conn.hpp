// One blocking connection to a QEMU monitor (QMP) on an AF_UNIX socket. It exists only once the
// greeting and capability negotiation are done; dropping it closes both socket handles. Used from
// one blocking-pool thread at a time, one request at a time, replies matched purely by order.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/socket.hpp"
#include "vm_qmp/line_reader.hpp"

namespace vm_qmp {

using Json = nlohmann::json;  // a sorted map: requests go out with their keys in ascending order

// Every single read and write on a monitor socket gives up after this long.
inline constexpr std::chrono::milliseconds IO_TIMEOUT{std::chrono::seconds(5)};

// How far an exchange with a monitor came. A QEMU saving or loading a checkpoint takes the
// connection (the system accepts it) but greets and answers nobody until it is done: that monitor
// is busy, not gone.
enum class Reach {
    Unreachable,  // no socket file, nothing listening, connect refused, or the monitor hung up
    Busy,         // connected, but no greeting or reply came in time (or a write did not go out), or
                  // the connect itself waited out the time-out on a listener that does not accept
    Answered,     // the monitor replied (possibly with an error)
};

class QmpConn {
public:
    static common::Result<QmpConn> connect(const std::filesystem::path& socket);
    // As above, and says how far it came.
    static common::Result<QmpConn> connect(const std::filesystem::path& socket, Reach& reached);
    // How far the last read or write came: Answered once a reply was read, else why not.
    Reach reach() const { return reach_; }

    // The next value from the monitor that is not an event, whole within IO_TIMEOUT.
    common::Result<Json> read_reply();
    // Writes one request line and returns the whole reply (the object carrying "return").
    common::Result<Json> cmd(const Json& request);
    // As above, but the reply may take up to reply_limit in all; writes keep IO_TIMEOUT.
    common::Result<Json> cmd(const Json& request, std::chrono::milliseconds reply_limit);
    // The trimmed text output of one human-monitor command line.
    common::Result<std::string> human_monitor(std::string_view command_line,
                                              std::chrono::milliseconds reply_limit = IO_TIMEOUT);

private:
    QmpConn(LineReader reader, platform::UnixStream writer)
        : reader_(std::move(reader)), writer_(std::move(writer)) {}
    common::Result<void> write_request(const Json& request);
    common::Result<Json> read_reply_within(std::chrono::milliseconds limit);
    common::Result<Json> read_reply_until(std::chrono::milliseconds limit);

    LineReader reader_;            // over a duplicate of the connected socket
    platform::UnixStream writer_;  // the connected socket itself, unbuffered
    Reach reach_ = Reach::Busy;    // connected, nothing heard yet
};

}  // namespace vm_qmp
