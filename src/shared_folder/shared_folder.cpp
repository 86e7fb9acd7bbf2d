/*
 * Answers the share operations without starting any process: is_open yields false, while running a
 * script, opening and closing yield an error as their result, not an exception. shared_dir only
 * builds a path under the VM directory and creates nothing.
 */
#include "shared_folder/shared_folder.hpp"

#include "vm_profile/locations.hpp"

namespace shared_folder {

// Placeholders until the airlock lands.
runtime::Task<common::Result<std::string>> run_powershell(std::string) { co_return common::err("not available yet"); }
runtime::Task<common::Result<void>> run_elevated(std::string) { co_return common::err("not available yet"); }
std::string ps_single(const std::filesystem::path& path) { return path.string(); }
std::string base64_encode(std::string_view) { return {}; }
std::filesystem::path shared_dir() { return vm_profile::vm_dir() / "shared"; }
runtime::Task<bool> is_open() { co_return false; }
runtime::Task<common::Outcome> open() { co_return common::err("not available yet"); }
runtime::Task<common::Outcome> close() { co_return common::err("not available yet"); }

}  // namespace shared_folder
