// The desktop's trash: files the user asked to delete go where the desktop can give them back.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace platform {

// Moves the file (itself, a link is never followed) into the current user's trash. POSIX: the
// freedesktop.org trash of the file's own file system ($XDG_DATA_HOME/Trash when the file lives on
// the same one as the user's data folder, else $topdir/.Trash/$uid or $topdir/.Trash-$uid), with
// a .trashinfo record that file managers read to restore it. Windows: the Recycle Bin. The file
// is moved, never copied and never unlinked: when no trash can take it, it stays where it is and
// the error is the system's message.
common::Result<void> move_to_trash(const std::filesystem::path& file);

}  // namespace platform
