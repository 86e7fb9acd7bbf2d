// The desktop's file-open dialog, shown by a program of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace platform {

struct FileFilter {
    std::string name;       // "ISO"
    std::string extension;  // "iso", without the dot
    std::vector<std::string> more_extensions;  // further extensions of the same filter
};

// Blocks until the user has picked a file (its path) or cancelled (none). Fails when no dialog
// program is installed or it could not be run. Call it off the GUI thread.
common::Result<std::optional<std::filesystem::path>> choose_file(const std::string& title, const FileFilter& filter);

}  // namespace platform
