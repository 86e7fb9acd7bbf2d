// One copy of the program per user. The first claims the runtime folder before it touches any
// machine and listens there; a later one hands it its --start request, asks it to come forward,
// and ends without a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "vm_profile/profile.hpp"

namespace app {

// The first "--start" on the command line and the argument after it (none when it was the last).
struct StartOption {
    bool given = false;
    std::optional<std::string> name;
};
StartOption start_option(const std::vector<std::string>& args);

// What --start does: the message on standard output or error, and the start of the machine. A
// refusal is kept for the window as well.
void handle_start_option(const StartOption& option);
common::Result<void> start_named(const std::string& name);
// The profile --start NAME starts, found as the machine list finds it (by the name inside the
// file), or why there is none: a name that is not a machine name, the file checked, why it does
// not parse, or which machine it holds instead.
common::Result<vm_profile::VmProfile> find_start_profile(const std::string& name);
// Why a name is refused before anything is looked up.
std::string name_refusal(const std::string& name);

enum class Claim {
    First,   // this copy runs: it holds the lock (or could not take one and goes on without it)
    Handed,  // another copy runs and took the request; this one ends
    Refused, // another copy runs and refused the start; this one ends, with a failure status
    Failed,  // another copy holds the lock but did not answer; this one ends too
};
// Claims the folder, or hands the option to the copy holding it. Says on standard error what a
// later copy did.
Claim claim_instance(const StartOption& option);

// The requests later copies made since the last call, oldest first: a name to start, or none to
// only come forward. For the UI thread.
std::vector<std::optional<std::string>> take_instance_requests();

// The --start refusals since the last call, for the window: this copy's own and those handed to it.
std::vector<std::string> take_start_failures();

// Stops listening (at shut-down); the lock stays held until the process ends.
void close_instance();

// The longest profile name a later copy may hand over.
inline constexpr std::size_t MAX_HANDED_NAME = 1000;

}  // namespace app
