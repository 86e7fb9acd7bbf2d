// The desktop: opening a folder or a web address with the user's own programs.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Opens the folder or address with the desktop's opener (xdg-open, File Explorer) without
// waiting; failures are silent (callers check that the opener is there and say so when not).
void open_with_desktop(const std::filesystem::path& opener, const std::string& target);

}  // namespace platform
