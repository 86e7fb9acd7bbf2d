#include "remote/availability.hpp"

namespace remote {
std::optional<std::string> unavailable_reason() {
    return "Remote hosts need libvirt's client library, which the Windows build of Vandry does not have";
}
}  // namespace remote
