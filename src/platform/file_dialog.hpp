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

// The dialog programs to try, in order, where the system has no dialog of its own (POSIX: zenity,
// then kdialog). Windows shows its own and ignores them.
struct DialogPrograms {
    std::filesystem::path zenity, kdialog;
};

// Blocks until the user has picked a file (its path) or cancelled (none). Fails when no dialog
// program is installed or it could not be run. Call it off the GUI thread.
common::Result<std::optional<std::filesystem::path>> choose_file(const std::string& title, const FileFilter& filter,
                                                                 const DialogPrograms& programs);

}  // namespace platform
