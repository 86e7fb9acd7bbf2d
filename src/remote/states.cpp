#include "common/text.hpp"
#include "remote/libvirt.hpp"

namespace remote {

// The reasons' numbers are libvirt's (virDomainRunningReason and its kin), stable in its API.
std::string state_text(DomainState state, int reason) {
    auto pick = [reason](std::initializer_list<const char*> names) -> std::string {
        if (reason < 0 || static_cast<std::size_t>(reason) >= names.size()) return "";
        return names.begin()[reason];
    };
    std::string word, why;
    switch (state) {
        case DomainState::Running:
            word = "running";
            why = pick({"", "booted", "migrated", "restored", "from checkpoint", "unpaused", "migration cancelled",
                        "save cancelled", "woken up", "crashed", "post-copy"});
            break;
        case DomainState::Blocked: word = "blocked"; break;
        case DomainState::Paused:
            word = "paused";
            why = pick({"", "by the user", "migrating", "saving", "dumping", "I/O error", "watchdog",
                        "from checkpoint", "shutting down", "checkpoint", "crashed", "starting up", "post-copy",
                        "post-copy failed"});
            break;
        case DomainState::ShuttingDown: word = "shutting down"; break;
        case DomainState::ShutOff:
            word = "shut off";
            why = pick({"", "shut down", "destroyed", "crashed", "migrated", "saved", "failed", "from checkpoint",
                        "daemon down"});
            break;
        case DomainState::Crashed: word = "crashed"; why = pick({"", "panicked"}); break;
        case DomainState::Suspended: word = "suspended"; break;
        case DomainState::NoState: word = "no state"; break;
    }
    return why.empty() ? word : common::fill("{} ({})", word, why);
}

}  // namespace remote
