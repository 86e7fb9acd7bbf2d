// Claiming a file name: the file is created only if nothing at all (not even a dangling link) has
// that name, so an existing file is never replaced.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace platform {

// Creates an empty file readable by everyone and writable by its owner. The error is the
// system's message (also when the name is taken).
common::Result<void> create_new_file(const std::filesystem::path& file);

}  // namespace platform
