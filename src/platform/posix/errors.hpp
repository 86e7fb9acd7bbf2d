// The system's message for an error number, in the form users see elsewhere on this system.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

inline std::string os_error(int code = errno) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace platform
