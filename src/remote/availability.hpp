// Whether this build can reach remote hosts at all, and why not.
#pragma once

#include <optional>
#include <string>

namespace remote {

// None where remote hosts work; otherwise the reason Add Host is not offered.
std::optional<std::string> unavailable_reason();

}  // namespace remote
