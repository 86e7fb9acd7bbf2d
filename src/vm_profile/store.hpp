// The profile store: one file per machine in the profiles folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "vm_profile/profile.hpp"

namespace vm_profile {

// Every valid profile in the profiles folder, sorted by name (UTF-8 bytes; equal names keep the
// folder's order). Unreadable or invalid files are skipped. Never fails.
std::vector<VmProfile> list();

// The profile stored for that name, or none.
std::optional<VmProfile> load(const std::string& name);

// Writes the profile under its own name. The previous file stays whole until the new one is
// complete on disk.
common::Result<void> save(const VmProfile& p);

// Letters, digits, "-" and "_" only, not empty, and no loadable profile of that name.
bool is_valid_name(const std::string& name);

}  // namespace vm_profile
