// A scriptable stand-in for QEMU's monitor, for what the real one will not do on demand: it
// serves QMP on an AF_UNIX socket in its own temporary folder, one thread per connection.
//
//   testing_support::FakeQmp qmp;                      // greets like QEMU, answers {"return":{}}
//   qmp.on("query-status", {R"({"return":{"status":"running"}})" "\n"});
//   qmp.on("savevm", {.bytes = "...", .delay = std::chrono::seconds(8)});
//   qmp.set_greeting({.then = testing_support::FakeQmpAnswer::Then::Hang});   // never answers
//   ... connect to qmp.socket() ...
//   EXPECT_EQ(qmp.requests(), (std::vector<std::string>{R"({"execute":"qmp_capabilities"})"}));
//
// Requests are matched by their "execute" member as written by a compact serialiser
// ("execute":"NAME"); a request no rule matches gets {"return":{}}. Events go into an answer's
// bytes ahead of the reply line. Rules may change while clients are connected; the next request
// sees the new one. Dropping the fake stops serving and closes every connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace testing_support {

struct FakeQmpAnswer {
    std::string bytes;                   // written exactly as given: end each line with "\n"
    std::chrono::milliseconds delay{0};  // waited before writing
    enum class Then {
        Stay,   // go on serving the connection
        Close,  // close it right after the bytes
        Hang,   // keep it open, record what arrives, never answer again
    } then = Then::Stay;
    std::size_t times = 1;  // how often the delay and the bytes are played, for trickles and floods
};

class FakeQmp {
public:
    // QEMU 7.2's greeting line.
    static const char* const GREETING;

    FakeQmp();
    ~FakeQmp();
    FakeQmp(const FakeQmp&) = delete;

    const std::filesystem::path& socket() const { return socket_; }

    // What a new connection receives first (default: GREETING).
    void set_greeting(FakeQmpAnswer answer);
    // The answer to every request for `command`; a later rule for the same command replaces it.
    void on(std::string command, FakeQmpAnswer answer);

    // Every request line received so far, on all connections in arrival order, without its LF.
    std::vector<std::string> requests() const;
    // Connections accepted so far.
    std::size_t connections() const;

    struct State;

private:
    TempDir dir_;
    std::filesystem::path socket_;
    std::shared_ptr<State> state_;
    std::thread acceptor_;
};

}  // namespace testing_support
