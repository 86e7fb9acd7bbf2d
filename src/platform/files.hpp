// Plain files: identity for change detection, and writes that never leave a half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {

// What identifies one version of a file on disk: replacing or rewriting it changes this.
struct FileSignature {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;  // status change: also moves on rename and permission changes
    bool operator==(const FileSignature&) const = default;
};

std::optional<FileSignature> file_signature(const std::filesystem::path& file);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// Replaces the file's content so that a crash or a full disk at any moment leaves either the old
// file or the new one, complete: a temporary file in the same folder is written, flushed to the
// disk and renamed over the target. The error is the system's message.
common::Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace platform
