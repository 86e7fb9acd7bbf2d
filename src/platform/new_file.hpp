// Claiming a file name: the file is created only if nothing at all (not even a dangling link) has
// that name, so an existing file is never replaced.
#pragma once

#include <filesystem>
#include <system_error>

#include "common/result.hpp"

namespace platform {

// Creates an empty file that only its owner can read or write from the moment it exists (POSIX:
// mode 0600 whatever the umask; Windows: the folder's inherited permissions). Disk images and
// backups are claimed with it, since a guest's disk holds the guest's secrets. The error is the
// system's message (also when the name is taken).
common::Result<void> create_new_file(const std::filesystem::path& file);

// True when anything at all has that name, a dangling link included.
inline bool name_taken(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace platform
