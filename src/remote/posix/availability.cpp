/*
 * Returns no reason, so remote hosts count as available on POSIX.
 */
#include "remote/availability.hpp"

namespace remote {
std::optional<std::string> unavailable_reason() { return std::nullopt; }
}  // namespace remote
