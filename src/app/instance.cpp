#include "app/instance.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/secure_files.hpp"
#include "platform/single_instance.hpp"
#include "machines/power.hpp"
#include "vm_profile/store.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Requests on the wire: "start NAME" or "show", one line each.
constexpr std::string_view START = "start ";
constexpr std::string_view SHOW = "show";
constexpr std::size_t MAX_LINE = START.size() + MAX_HANDED_NAME;
// A copy that holds the lock but does not answer yet may be between taking it and listening, or
// ending; either settles well within this.
constexpr auto ANSWER_WAIT = 5s;

// The claim, its inbox and the requests waiting for the UI thread: made once, never torn down,
// so the inbox's thread never outlives what it touches.
struct Instance {
    std::optional<platform::InstanceLock> lock;
    std::optional<platform::InstanceInbox> inbox;
    std::thread listener;
    std::mutex m;
    std::vector<std::optional<std::string>> requests;
};

Instance& instance() {
    static auto* i = new Instance;
    return *i;
}

// A request as it arrives: "show", or "start" with the name to start.
struct Request {
    bool start = false;
    std::string name;
};

// What arrives is not to be trusted: only the two forms are taken, and a name only ever goes to
// the profile store's load, as a name typed after --start would.
std::optional<Request> parse_request(const std::string& line) {
    if (line == SHOW) return Request{};
    if (!line.starts_with(START)) return std::nullopt;
    Request r{true, line.substr(START.size())};
    if (r.name.find('\0') != std::string::npos || r.name.find('\r') != std::string::npos) return std::nullopt;
    return r;
}

void listen(platform::InstanceInbox* inbox) {
    for (;;) {
        auto line = inbox->next(MAX_LINE);
        if (!line) return;  // closed
        auto request = parse_request(*line);
        if (!request) continue;
        std::lock_guard lock(instance().m);
        if (request->start) instance().requests.emplace_back(std::move(request->name));
        else instance().requests.emplace_back(std::nullopt);
    }
}

bool handable(const std::string& name) {
    return name.size() <= MAX_HANDED_NAME && name.find('\n') == std::string::npos &&
           name.find('\r') == std::string::npos;
}

// Tells the copy that holds the lock what this one was asked; none while it does not answer.
std::optional<std::string> hand_over(const std::filesystem::path& dir, const StartOption& option, std::string& why) {
    std::string line = common::fill("{}\n", SHOW);
    std::string done = "Vandry is already running; brought its window forward";
    if (option.name && handable(*option.name)) {
        line = common::fill("{}{}\n", START, *option.name);
        done = common::fill("Vandry is already running; asked it to start '{}'", *option.name);
    } else if (option.name) {
        done = "Vandry is already running; the name after --start cannot be handed over, brought its window forward";
    }
    auto sent = platform::send_to_instance(dir, line, 2s);
    if (!sent) {
        why = sent.error();
        return std::nullopt;
    }
    return done;
}

}  // namespace

StartOption start_option(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--start") continue;
        if (i + 1 >= args.size()) return {true, std::nullopt};
        return {true, args[i + 1]};  // only the first --start counts
    }
    return {};
}

void start_named(const std::string& name) {
    if (auto profile = vm_profile::load(name)) {
        std::cout << "🚀 --start: launching profile '" << name << "'...\n" << std::flush;
        machines::start(std::move(*profile));
    } else {
        std::cerr << "--start: no such profile '" << name << "' (checked vm\\profiles\\" << name << ".json)\n";
    }
}

void handle_start_option(const StartOption& option) {
    if (!option.given) return;
    if (!option.name) {
        std::cerr << "--start requires a profile name, e.g. --start corvane-host\n";
        return;
    }
    start_named(*option.name);
}

Claim claim_instance(const StartOption& option) {
    // The runtime folder's parent, private like the folder itself.
    auto dir = platform::user_runtime_base() / "vandry";
    auto unguarded = [](const std::string& why) {
        std::cerr << "Vandry: cannot make sure no other copy runs (" << why << "); starting anyway\n";
        return Claim::First;
    };
    auto made = platform::create_private_dir(dir);
    if (!made) return unguarded(made.error());
    if (!made->ok()) return unguarded(made->message);

    auto deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
    std::string why;
    bool told = false;
    for (;;) {
        auto lock = platform::InstanceLock::try_take(dir);
        if (!lock) return unguarded(lock.error());
        if (*lock) {
            Instance& i = instance();
            i.lock = std::move(**lock);
            auto inbox = platform::InstanceInbox::open(dir);
            if (!inbox) {
                // Still the only copy; later ones find the lock and say that nobody answers.
                std::cerr << "Vandry: later copies cannot reach this one (" << inbox.error() << ")\n";
                return Claim::First;
            }
            i.inbox = std::move(*inbox);
            i.listener = std::thread(listen, &*i.inbox);
            return Claim::First;
        }
        if (option.given && !option.name && !std::exchange(told, true))
            std::cerr << "--start requires a profile name, e.g. --start corvane-host\n";
        if (auto done = hand_over(dir, option, why)) {
            std::cerr << *done << "\n";
            return Claim::Handed;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    std::cerr << "Vandry is already running but does not answer (" << why << "); not starting a second copy\n";
    return Claim::Failed;
}

std::vector<std::optional<std::string>> take_instance_requests() {
    std::lock_guard lock(instance().m);
    return std::exchange(instance().requests, {});
}

void close_instance() {
    Instance& i = instance();
    if (!i.listener.joinable()) return;
    i.inbox->close();
    i.listener.join();
}

}  // namespace app
