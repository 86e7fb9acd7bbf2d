// The shared folder airlock: one host folder published to the guests over SMB only while the user
// has opened it, and the PowerShell runners it needs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "runtime/task.hpp"

namespace shared_folder {

runtime::Task<common::Result<std::string>> run_powershell(std::string script);
runtime::Task<common::Result<void>> run_elevated(std::string script);
std::string ps_single(const std::filesystem::path& path);
std::string base64_encode(std::string_view bytes);

std::filesystem::path shared_dir();

runtime::Task<bool> is_open();
runtime::Task<common::Outcome> open();
runtime::Task<common::Outcome> close();

}  // namespace shared_folder
