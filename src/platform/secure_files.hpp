// Files and folders that carry a password or a control channel: created so that no other account
// can read them at any moment, then checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform {

// Creates the folder and its missing parents; an existing folder is fine. The error is the
// system's message.
common::Result<void> create_dir_all(const std::filesystem::path& dir);

// A lock-down either could not be carried out at all, or was carried out and refused.
struct LockDown {
    enum class Kind { Done, CouldNotRun, Refused };
    Kind kind = Kind::Done;
    std::string message;  // the reason, for the two failures
    bool ok() const { return kind == Kind::Done; }
};

// Restricts a folder to the current account, inherited by everything created inside it
// (POSIX: the folder is the caller's own, mode 0700, not a link).
LockDown lock_down_dir(const std::filesystem::path& dir);
// Restricts a file to the current account (POSIX: the caller's own, mode 0600, not a link).
LockDown lock_down_file(const std::filesystem::path& file);

// Creates the folder and its missing parents, each closed to other accounts from the moment it
// exists (POSIX: made with mode 0700; Windows: made with an owner-only access list). A folder that
// was already there is locked down as lock_down_dir does, so a link in its place or a folder of
// another account is still refused. The error is the system's message when creating failed.
common::Result<LockDown> create_private_dir(const std::filesystem::path& dir);

// One entry of a folder as it is itself, links not followed.
struct FolderEntry {
    enum class Kind { File, Link, Folder, Other };
    std::string name;
    Kind kind = Kind::Other;
    bool own = false;               // belongs to the current account (POSIX: the effective uid)
    std::chrono::seconds age{0};    // since it was last modified
    std::uint64_t size = 0;         // in bytes, for a file
};
// The entries of a folder; a folder that cannot be read has none.
std::vector<FolderEntry> list_folder(const std::filesystem::path& dir);

// Writes a new file that only the current account can read from the moment it exists (an old file
// or link at the path is removed first, never followed). The error is the system's message.
common::Result<void> write_private_file(const std::filesystem::path& file, std::string_view content);

// Removes a file; failures are ignored.
void remove_file_quietly(const std::filesystem::path& file);

namespace testing {
// Makes every following lock-down fail with the given kind and message, until cleared.
void set_lock_down_fault(std::optional<LockDown> fault);
}  // namespace testing

}  // namespace platform
