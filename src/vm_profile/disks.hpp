// Which profiles name the same disk image, however each spells its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm_profile/profile.hpp"

namespace vm_profile {

// Where a disk path leads. A file that can be reached is known by its device and file index, so
// hard links and links to it are the same disk; a missing one by its absolute path with ".",
// "..", doubled separators and every symbolic link along it (dangling ones too) resolved.
struct DiskIdentity {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> file;
    std::filesystem::path spelled;  // only when there is no file
    bool operator==(const DiskIdentity&) const = default;
};

DiskIdentity disk_identity(const std::filesystem::path& disk);
bool same_disk(const std::filesystem::path& a, const std::filesystem::path& b);

// For every profile whose disk is also another's: the names of those others, in list order.
// A profile with a disk of its own has no entry.
std::map<std::string, std::vector<std::string>, std::less<>> shared_disks(const std::vector<VmProfile>& profiles);

// The first profile of the list, other than the one called `name`, whose disk is `disk`: a new or
// imported machine must not take that disk.
std::optional<std::string> disk_user(const std::vector<VmProfile>& profiles, const std::filesystem::path& disk,
                                     std::string_view name = {});

}  // namespace vm_profile
