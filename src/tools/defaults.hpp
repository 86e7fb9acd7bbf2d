// The platform's fixed tool locations; one implementation per operating system.
#pragma once

#include <filesystem>
#include <string>

#include "tools/tools.hpp"

namespace tools::defaults {

std::filesystem::path location(Tool tool);
std::string file_name(Tool tool);
std::string download_page(Tool tool);
std::string install_hint(Tool tool);
DesktopWords desktop_words();

}  // namespace tools::defaults
