// The desktop: opening a folder or a web address with the user's own programs.
#pragma once

#include <string>

namespace platform {

// Opens the folder or address with the desktop's opener without waiting; failures are silent.
void open_with_desktop(const std::string& target);

}  // namespace platform
