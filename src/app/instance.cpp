#include "app/instance.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/secure_files.hpp"
#include "platform/single_instance.hpp"
#include "machines/power.hpp"
#include "machines/registry.hpp"
#include "vm_profile/locations.hpp"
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
    std::vector<std::string> failures;  // --start refusals, for the window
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

void note_failure(std::string why) {
    std::lock_guard lock(instance().m);
    instance().failures.push_back(std::move(why));
}

// The later copy waits for this answer: "ok" once the start is on its way, else "no" and why,
// which it prints. The window shows a refusal too, and comes forward either way.
std::string answer(const std::string& line) {
    auto request = parse_request(line);
    if (!request) return "no the request was not understood";
    std::optional<std::string> start;
    std::string out = "ok";
    if (request->start) {
        if (auto found = find_start_profile(request->name)) {
            using Kind = machines::VmStatus::Kind;
            const auto kind = machines::current_status(found->name).kind;
            // A start of a machine on its way or running does nothing, and the later copy says so.
            if (kind == Kind::Starting || kind == Kind::Running || kind == Kind::ShuttingDown) out = "ok running";
            start = std::move(request->name);
        } else {
            std::cerr << "--start: " << found.error() << "\n" << std::flush;
            note_failure(common::fill("--start: {}", found.error()));
            out = common::fill("no {}", found.error());
        }
    }
    std::lock_guard lock(instance().m);
    instance().requests.push_back(std::move(start));
    return out;
}

void listen(platform::InstanceInbox* inbox) {
    for (;;) {
        if (!inbox->next(MAX_LINE, answer)) return;  // closed
    }
}

bool handable(const std::string& name) {
    return name.size() <= MAX_HANDED_NAME && name.find('\n') == std::string::npos &&
           name.find('\r') == std::string::npos;
}

// What the copy that holds the lock said to what this one was asked.
struct Handed {
    std::string message;
    bool refused = false;
};

// Tells the copy that holds the lock what this one was asked; none while it does not answer.
std::optional<Handed> hand_over(const std::filesystem::path& dir, const StartOption& option, std::string& why) {
    std::string line = common::fill("{}\n", SHOW);
    Handed done{"Vandry is already running; brought its window forward"};
    const bool named = option.name && handable(*option.name);
    if (named) {
        line = common::fill("{}{}\n", START, *option.name);
        done.message = common::fill("Vandry is already running; asked it to start '{}'", *option.name);
    } else if (option.name) {
        done = {common::fill("--start: {} (Vandry is already running; brought its window forward)",
                             name_refusal(*option.name)),
                true};
    }
    auto sent = platform::send_to_instance(dir, line, 2s);
    if (!sent) {
        why = sent.error();
        return std::nullopt;
    }
    if (named && *sent == "ok running")
        done.message = common::fill("Vandry is already running, and so is '{}' (or it is on its way up or down); "
                                    "brought its window forward",
                                    *option.name);
    // An older copy answers "ok" to everything; this one says "no" and why.
    if (named && sent->starts_with("no "))
        done = {common::fill("Vandry is already running and did not start '{}': {}", *option.name, sent->substr(3)),
                true};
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

std::string name_refusal(const std::string& name) {
    return common::fill("'{}' is not a machine name (letters, digits, \"-\" and \"_\" only; no folder, no \"..\")",
                        name);
}

common::Result<vm_profile::VmProfile> find_start_profile(const std::string& name) {
    // Only a name: a path would reach a profile (and the disk it names) outside the machines folder.
    if (!vm_profile::is_machine_name(name)) return common::err(name_refusal(name));
    // As the machine list finds it: by the name inside the file.
    auto listing = vm_profile::list_all();
    for (auto& p : listing.profiles)
        if (p.name == name) return std::move(p);
    auto file = vm_profile::profile_path(name);
    const auto shown = common::path_text(file);
    for (const auto& broken : listing.broken)
        if (broken.file == file.filename())
            return common::err(common::fill("cannot start '{}': {} is {}", name, shown, broken.reason));
    if (auto text = platform::read_file(file)) {
        if (auto inside = vm_profile::parse_checked(*text); inside && inside->name != name)
            return common::err(common::fill(
                "no such profile '{}' ({} holds the machine '{}'; --start takes the name the machine list shows)",
                name, shown, inside->name));
    }
    return common::err(common::fill("no such profile '{}' (checked {})", name, shown));
}

common::Result<void> start_named(const std::string& name) {
    auto profile = find_start_profile(name);
    if (!profile) {
        std::cerr << "--start: " << profile.error() << "\n" << std::flush;
        note_failure(common::fill("--start: {}", profile.error()));
        return std::move(profile).take_error();
    }
    std::cout << "🚀 --start: launching profile '" << name << "'...\n" << std::flush;
    machines::start(std::move(*profile));
    return common::success();
}

void handle_start_option(const StartOption& option) {
    if (!option.given) return;
    if (!option.name) {
        std::cerr << "--start requires a profile name, e.g. --start corvane-host\n";
        note_failure("--start requires a profile name, e.g. --start corvane-host");
        return;
    }
    (void)start_named(*option.name);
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
            std::cerr << done->message << "\n";
            return done->refused || (option.given && !option.name) ? Claim::Refused : Claim::Handed;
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

std::vector<std::string> take_start_failures() {
    std::lock_guard lock(instance().m);
    return std::exchange(instance().failures, {});
}

void close_instance() {
    Instance& i = instance();
    if (!i.listener.joinable()) return;
    i.inbox->close();
    i.listener.join();
}

}  // namespace app
