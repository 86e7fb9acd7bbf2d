// The desktop: opening a folder or a web address with the user's own programs.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace platform {

// Opens the folder or address with the desktop's opener (xdg-open, File Explorer) without waiting.
// Fails, saying why, when the opener cannot be started or no program is set to open web addresses
// (callers check that the opener is there and say so when not).
common::Result<void> open_with_desktop(const std::filesystem::path& opener, const std::string& target);

}  // namespace platform
