/*
 * Serves scripted QMP answers on an AF_UNIX socket: one thread accepts connections and starts a
 * serving thread for each, which plays the greeting, cuts the input into lines and plays the
 * answer chosen for each line. The threads share State through a shared pointer; its mutex guards
 * the greeting, the rules and the records, while the stop flag is atomic so that waiting threads
 * can poll it without the lock. Destruction sets that flag, wakes and joins the acceptor, and only
 * then joins the serving threads.
 */
#include "support/fake_qmp.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/socket.hpp"

namespace testing_support {

using namespace std::chrono_literals;

const char* const FakeQmp::GREETING =
    R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": "Debian 1:7.2"}, )"
    R"("capabilities": ["oob"]}})"
    "\r\n";

struct FakeQmp::State {
    mutable std::mutex m;
    FakeQmpAnswer greeting{GREETING};
    std::vector<std::pair<std::string, FakeQmpAnswer>> rules;
    std::vector<std::string> requests;
    std::size_t connections = 0;
    std::vector<std::thread> servers;
    std::atomic<bool> stopping{false};

    // Records the request before the answer is played, so a client that has its reply can already
    // find the request in requests(). The answer is returned as a copy, which stays valid when a
    // rule is added meanwhile.
    FakeQmpAnswer answer_for(const std::string& line) {
        std::lock_guard lock(m);
        requests.push_back(line);
        // Newest rule first, which is how a later rule wins over an earlier one. The closing quote
        // in the pattern keeps a rule for "quit" from matching a longer name that begins with it.
        for (auto it = rules.rbegin(); it != rules.rend(); ++it)
            if (line.find("\"execute\":\"" + it->first + "\"") != std::string::npos) return it->second;
        return {"{\"return\": {}}\r\n"};
    }
};

namespace {

// Sleeps in short steps so that dropping the fake never waits out a long scripted delay.
bool wait(FakeQmp::State& s, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (s.stopping) return false;
        // The last step is cut to what remains: with 3 ms left it sleeps 3 ms, not 10.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            10ms, until - std::chrono::steady_clock::now()));
    }
    return !s.stopping;
}

bool write_all(platform::UnixStream& c, const std::string& bytes) {
    // A write may take only part of the bytes, so the next one starts after those already taken.
    for (std::size_t done = 0; done < bytes.size();) {
        auto n = c.write(bytes.data() + done, bytes.size() - done);
        if (!n) return false;
        done += *n;
    }
    return true;
}

// Plays one answer; false when the connection must end now.
bool play(FakeQmp::State& s, platform::UnixStream& c, const FakeQmpAnswer& a, bool& hanging) {
    for (std::size_t i = 0; i < a.times; ++i) {
        if (!wait(s, a.delay)) return false;
        if (!write_all(c, a.bytes)) return false;
    }
    // Reached only after the last round, so a closing answer still delivers its bytes in full.
    if (a.then == FakeQmpAnswer::Then::Close) return false;
    hanging = a.then == FakeQmpAnswer::Then::Hang;
    return true;
}

void serve(std::shared_ptr<FakeQmp::State> s, platform::UnixStream c) {
    // A short read time-out lets the thread notice that the fake is being dropped.
    if (!c.set_read_timeout(50ms) || !c.set_write_timeout(5s)) return;
    bool hanging = false;
    FakeQmpAnswer greeting;
    {
        std::lock_guard lock(s->m);
        greeting = s->greeting;
    }
    if (!play(*s, c, greeting, hanging)) return;
    std::string pending;
    char buf[4096];
    while (!s->stopping) {
        auto n = c.read(buf, sizeof buf);
        if (!n) {
            if (n.error().find("(os error 11)") != std::string::npos) continue;  // time-out: poll again
            return;
        }
        if (*n == 0) return;
        pending.append(buf, *n);
        // One read can bring several lines or only part of one; an unfinished line stays in
        // pending for the next read.
        for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            // Looked up even while hanging, because the lookup is what records the request; only
            // playing the answer is skipped.
            FakeQmpAnswer a = s->answer_for(line);
            if (!hanging && !play(*s, c, a, hanging)) return;
        }
    }
}

void accept_loop(std::shared_ptr<FakeQmp::State> s, platform::UnixListener listener) {
    for (;;) {
        auto c = listener.accept();
        // Checked after accept returns, so the destructor's own wake-up connection is neither
        // counted nor served.
        if (s->stopping || !c) return;
        std::lock_guard lock(s->m);
        ++s->connections;
        s->servers.emplace_back(serve, s, std::move(*c));
    }
}

}  // namespace

FakeQmp::FakeQmp() : socket_(dir_ / "fake.qmp"), state_(std::make_shared<State>()) {
    auto listener = platform::UnixListener::bind(socket_);
    if (!listener) throw std::runtime_error("fake monitor could not listen: " + listener.error());
    acceptor_ = std::thread(accept_loop, state_, std::move(*listener));
}

FakeQmp::~FakeQmp() {
    state_->stopping = true;
    // A connection of our own wakes the pending accept; the listener is closed on its own thread.
    if (auto wake = platform::UnixStream::create()) {
        if (auto addr = platform::unix_address(socket_)) (void)wake->connect(*addr);
    }
    // The acceptor is the only thread that adds to servers, so once it has ended the list is
    // final.
    acceptor_.join();
    std::vector<std::thread> servers;
    {
        // The threads are moved out under the lock but joined without it: a serving thread may
        // still need the mutex to finish, and joining it while holding the lock would deadlock.
        std::lock_guard lock(state_->m);
        servers.swap(state_->servers);
    }
    for (auto& t : servers) t.join();
}

void FakeQmp::set_greeting(FakeQmpAnswer answer) {
    std::lock_guard lock(state_->m);
    state_->greeting = std::move(answer);
}

void FakeQmp::on(std::string command, FakeQmpAnswer answer) {
    std::lock_guard lock(state_->m);
    state_->rules.emplace_back(std::move(command), std::move(answer));
}

std::vector<std::string> FakeQmp::requests() const {
    std::lock_guard lock(state_->m);
    return state_->requests;
}

std::size_t FakeQmp::connections() const {
    std::lock_guard lock(state_->m);
    return state_->connections;
}

}  // namespace testing_support
