// The profile store: one file per machine in the profiles folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vm_profile/profile.hpp"

namespace vm_profile {

// Every valid profile in the profiles folder, in natural name order (common::natural_less: m2
// before m10; equal names keep the folder's order). Unreadable or invalid files are skipped. Never fails.
std::vector<VmProfile> list();

// A file in the profiles folder that is not a profile: its file name and why.
struct BrokenProfile {
    std::filesystem::path file;
    std::string reason;
    bool operator==(const BrokenProfile&) const = default;
};
// The valid profiles as `list` gives them, and the ".json" files that are not, sorted by file name.
struct Listing {
    std::vector<VmProfile> profiles;
    std::vector<BrokenProfile> broken;
};
Listing list_all();

// The profile stored for that name, or none.
std::optional<VmProfile> load(const std::string& name);

// Writes the profile under its own name. The previous file stays whole until the new one is
// complete on disk.
common::Result<void> save(const VmProfile& p);

// The one character rule of machine and checkpoint names: letters of any script (well-formed
// UTF-8; marks that join a letter too), ASCII digits, "-", "_" and whatever `also` lists. Symbols,
// spaces, controls and path separators are not letters, so every file, socket and command line a
// name reaches can hold it. Not empty.
bool name_characters_ok(std::string_view name, std::string_view also = "-_");

// name_characters_ok, and no loadable profile of that name.
bool is_valid_name(const std::string& name);
// The same rule for the letters alone, whether or not such a profile exists: never a path, a
// separator or "..".
bool is_machine_name(const std::string& name);

// Why a machine of that name could never work, or none: a file the program derives from the name
// (its monitor socket, profile, disk, log, password, viewer and backup files) would pass the
// system's limit for a socket address, a file name or a whole path. Looks at nothing on disk, so a
// form may ask every frame and a clone or import before it makes any file.
std::optional<std::string> name_problem(const std::string& name);

}  // namespace vm_profile
