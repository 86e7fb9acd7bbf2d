// On Windows the airlock is the PowerShell form: an SMB share made by elevated scripts.
#include "shared_folder/shared_folder.hpp"

namespace shared_folder {

std::string share_name() { return std::string(SHARE_NAME); }

tasks::Task<bool> is_open() { return powershell::is_open(); }
tasks::Task<common::Outcome> open() { return powershell::open(); }
tasks::Task<common::Outcome> close() { return powershell::close(); }

// The open script sets up everything itself, and the account's password is in the password file.
std::optional<std::string> setup_problem() { return std::nullopt; }
std::optional<std::string> sign_in_note() { return std::nullopt; }
std::string_view waiting_text() { return "Waiting for admin approval (check for a UAC prompt)…"; }

}  // namespace shared_folder
