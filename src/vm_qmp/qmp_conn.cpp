/*
 * Speaks QMP over a Unix socket, one line of JSON per message. connect opens the socket, splits it
 * into a reading and a writing handle, waits for the greeting and negotiates, before which QEMU
 * accepts no other command. cmd then writes a request and reads on past events to the reply, with
 * one deadline for the whole wait. Replies are matched to requests by order alone. Along the way
 * reach_ records whether the monitor answered, stayed silent or was gone.
 */
#include "vm_qmp/qmp_conn.hpp"

#include <system_error>

#include "common/text.hpp"

namespace vm_qmp {
namespace {

// The failure a reply stands for, when it carries "error".
std::optional<std::string> error_of(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto e = reply.find("error");
    if (e == reply.end()) return std::nullopt;
    if (e->is_object()) {
        auto desc = e->find("desc");
        if (desc != e->end() && desc->is_string()) return desc->get<std::string>();
    }
    // An "error" of unexpected shape must still count as a failure, so it gets a fixed text; none
    // would mean success.
    return std::string("unknown QMP error");
}

common::Result<Json> parse(const std::string& line) {
    try {
        return Json::parse(line);
    } catch (const Json::exception& e) {
        return common::err(common::fill("QMP bad JSON: {}", e.what()));
    }
}

// Events come unasked and may land between a request and its reply. Taking one for the reply would
// leave the real reply to be read as the answer to the next command.
bool is_event(const Json& v) { return v.is_object() && v.contains("event"); }

common::Result<Json> not_finished(std::chrono::milliseconds limit) {
    // Whole seconds, rounded down: a limit of 1500 ms is shown as 1s.
    return common::err(common::fill("QMP reply not finished within {}s",
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

common::Result<platform::UnixStream> open_socket(const platform::UnixAddress& addr, Reach& reached) {
    auto sock = platform::UnixStream::create();
    if (!sock) return common::err(common::fill("could not create AF_UNIX socket: {}", sock.error()));
    if (auto r = sock->set_read_timeout(IO_TIMEOUT); !r)
        return common::err(common::fill("QMP set_read_timeout failed: {}", r.error()));
    // Set before connecting, because on Linux the write time-out also bounds a connect that waits
    // for room in the listener's queue.
    if (auto r = sock->set_write_timeout(IO_TIMEOUT); !r)
        return common::err(common::fill("QMP set_write_timeout failed: {}", r.error()));
    const auto began = std::chrono::steady_clock::now();
    if (auto r = sock->connect(addr); !r) {
        // Refused at once: nobody listens. Refused only once the time-out ran out: a listener that
        // takes no connections, as a frozen QEMU's monitor does once its queue is full.
        if (std::chrono::steady_clock::now() - began >= IO_TIMEOUT / 2) reached = Reach::Busy;
        return common::err(common::fill("QMP connect failed: {}", r.error()));
    }
    return sock;
}

}  // namespace

common::Result<QmpConn> QmpConn::connect(const std::filesystem::path& socket) {
    // For callers that need only the error: the reach is dropped.
    Reach reached;
    return connect(socket, reached);
}

common::Result<QmpConn> QmpConn::connect(const std::filesystem::path& socket, Reach& reached) {
    // Holds until the socket is connected, unless open_socket finds the listener too slow. From
    // then on it is Busy, and Answered once negotiation is done.
    reached = Reach::Unreachable;
    std::error_code ec;
    auto entry = std::filesystem::status(socket, ec);
    // Only existence is checked, so an ordinary file at that path passes here and fails at
    // connect.
    if (ec || !std::filesystem::exists(entry)) return common::err(common::fill("QMP socket not present at {}", common::path_text(socket)));
    auto addr = platform::unix_address(socket);
    if (!addr) return common::err(common::fill("QMP socket path unusable ({}): {}", common::path_text(socket), addr.error()));
    auto writer = open_socket(*addr, reached);
    if (!writer) return std::move(writer).take_error();
    // Both handles refer to the same socket, so the time-outs set in open_socket hold for the
    // clone too.
    auto dup = writer->try_clone();
    if (!dup) return common::err(common::fill("QMP socket clone failed: {}", dup.error()));
    QmpConn conn(LineReader(std::move(*dup)), std::move(*writer));
    reached = Reach::Busy;
    // QEMU speaks first. The content of the greeting is not examined: any JSON line that is not an
    // event will do.
    if (auto greeting = conn.read_reply(); !greeting) {
        reached = conn.reach();
        return std::move(greeting).take_error();
    }
    if (auto caps = conn.cmd(Json{{"execute", "qmp_capabilities"}}); !caps) {
        reached = conn.reach();
        return std::move(caps).take_error();
    }
    reached = Reach::Answered;
    return conn;
}

common::Result<Json> QmpConn::read_reply() { return read_reply_within(IO_TIMEOUT); }

// The whole reply, events before it included, must arrive within the limit: a monitor that trickles
// bytes or sends event after event never lets a single read time out.
common::Result<Json> QmpConn::read_reply_until(std::chrono::milliseconds limit) {
    // The assumption until something else is learned: time-outs and read errors leave it as it is,
    // the other exits overwrite it.
    reach_ = Reach::Busy;
    bool heard = false;  // events came, so the monitor is there but its reply did not follow in time
    for (;;) {
        auto line = reader_.read_line();
        if (!line) {
            auto bound = reader_.bound_hit();
            if (bound == LineReader::Bound::LineTooLong) {
                reach_ = Reach::Answered;  // it spoke, though far too much
                return common::err(common::fill("QMP reply over {} MiB — giving up", LineReader::MAX_LINE >> 20));
            }
            if (bound == LineReader::Bound::PastDeadline || (heard && reader_.past_deadline()))
                return not_finished(limit);
            return common::err(common::fill("QMP read failed: {}", line.error()));
        }
        // Only the end of the stream gives an empty text; a blank line would still hold its line
        // feed.
        if (line->empty()) {
            reach_ = Reach::Unreachable;
            return common::err("QMP connection closed");
        }
        auto value = parse(*line);
        if (!value) {
            reach_ = Reach::Answered;  // it spoke, though not JSON
            return value;
        }
        if (!is_event(*value)) {
            reach_ = Reach::Answered;
            return value;
        }
        heard = true;
        // read_line looks at the clock only when its buffer is empty, so a buffer full of events
        // would otherwise be worked through after the deadline.
        if (reader_.past_deadline()) return not_finished(limit);
    }
}

common::Result<void> QmpConn::write_request(const Json& request) {
    std::string line;
    try {
        line = request.dump();
    } catch (const Json::exception&) {
        // Never echo the request: it may carry a password.
        return common::err("QMP write failed: request is not valid UTF-8");
    }
    // Marks the end of the request. dump escapes line feeds inside strings, so this is the only
    // one in the line.
    line.push_back('\n');
    // One write may take only part of the line: for 100 bytes, done may go from 0 to 60 and then
    // to 100.
    for (std::size_t done = 0; done < line.size();) {
        auto n = writer_.write(line.data() + done, line.size() - done);
        if (!n) {
            reach_ = Reach::Busy;
            return common::err(common::fill("QMP write failed: {}", n.error()));
        }
        done += *n;
    }
    return common::success();
}

common::Result<Json> QmpConn::read_reply_within(std::chrono::milliseconds limit) {
    reader_.set_deadline(std::chrono::steady_clock::now() + limit);
    auto reply = read_reply_until(limit);
    // The deadline is cleared after a failed read too, so it cannot leak into the next one. A
    // failure to restore the time-out is reported only when the reply was good, so that it does
    // not hide the earlier error.
    if (auto r = reader_.clear_deadline(IO_TIMEOUT); !r && reply)
        return common::err(common::fill("QMP set_read_timeout failed: {}", r.error()));
    return reply;
}

common::Result<Json> QmpConn::cmd(const Json& request) { return cmd(request, IO_TIMEOUT); }

common::Result<Json> QmpConn::cmd(const Json& request, std::chrono::milliseconds reply_limit) {
    if (auto w = write_request(request); !w) return std::move(w).take_error();
    auto reply = read_reply_within(reply_limit);
    if (!reply) return reply;
    // The monitor refused the command but did speak, so the reach stays Answered beside the error.
    if (auto e = error_of(*reply)) return common::err(std::move(*e));
    return reply;
}

common::Result<std::string> QmpConn::human_monitor(std::string_view command_line,
                                                   std::chrono::milliseconds reply_limit) {
    Json request{{"execute", "human-monitor-command"}, {"arguments", {{"command-line", command_line}}}};
    auto reply = cmd(request, reply_limit);
    if (!reply) return std::move(reply).take_error();
    auto ret = reply->find("return");
    // A "return" that is missing or not text is treated as no output.
    if (ret == reply->end() || !ret->is_string()) return std::string();
    return common::trimmed(ret->get_ref<const std::string&>());
}

}  // namespace vm_qmp
