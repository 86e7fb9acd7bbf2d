// The shared folder airlock: one host folder published to the guests over SMB only while the user
// has opened it. Windows publishes it with elevated PowerShell scripts, Linux as a Samba user share
// of the current user; both behind the same operations, states and texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tasks/oneshot.hpp"
#include "tasks/task.hpp"

namespace shared_folder {

// --- PowerShell ---------------------------------------------------------------------------------

// Runs the script as the current user; its standard output (lossy UTF-8), whatever its exit code.
tasks::Task<common::Result<std::string>> run_powershell(std::string script);
// Runs the script elevated through the consent prompt and waits for it. Succeeds once the request
// was made, whether or not the user agreed: callers check the effect.
tasks::Task<common::Result<void>> run_elevated(std::string script);
// The path as text for a single-quoted PowerShell string: every single quote doubled.
std::string ps_single(const std::filesystem::path& path);
std::string ps_single(std::string_view text);
// Standard Base64 (RFC 4648) with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// The text as UTF-16LE bytes without a byte-order mark (invalid UTF-8 becomes U+FFFD).
std::string utf16le_bytes(std::string_view utf8);
// The outer command that asks Windows to run `script` elevated, with a hidden window.
std::string elevated_command(const std::filesystem::path& powershell, std::string_view script);

// --- The airlock --------------------------------------------------------------------------------

inline constexpr std::string_view SHARE_NAME = "corvane-share";
inline constexpr std::string_view SHARE_ACCOUNT = "cv-share-svc";

// The name the share is published under: SHARE_NAME on Windows; on Linux, where every account's
// user shares share one namespace, a name of the current account's own.
std::string share_name();

std::filesystem::path shared_dir();
std::filesystem::path password_file();

std::string status_script();
std::string open_script(const std::filesystem::path& folder, const std::filesystem::path& password_file);
std::string close_script();

// Whether the share exists; false also when asking failed.
tasks::Task<bool> is_open();
tasks::Task<common::Outcome> open();
tasks::Task<common::Outcome> close();

// Where a guest reaches the share through QEMU's user network: \\10.0.2.2\ and the share name.
std::string guest_address();
// What keeps the airlock from working on this host and the command that fixes it, as the last
// status check or open found it; none when nothing is known to be missing (always none on
// Windows). Never waits: the section reads it every frame.
std::optional<std::string> setup_problem();
// How a guest signs in, when the section has to say it (Linux: as the current user with that
// account's Samba password); none on Windows, where the password file holds it.
std::optional<std::string> sign_in_note();
// What the section says while an open or close runs: on Windows the consent prompt is waited for;
// on Linux nothing needs elevation, so the wait is only for Samba.
std::string_view waiting_text();

// The Windows form of the three operations above, built on every system so its scripts are
// checked everywhere; on Windows the airlock is this.
namespace powershell {
tasks::Task<bool> is_open();
tasks::Task<common::Outcome> open();
tasks::Task<common::Outcome> close();
}  // namespace powershell

// The body of the frame loop's status check: asks is_open and sends the answer.
tasks::Task<void> report_share_status(tasks::Sender<bool> answer);

}  // namespace shared_folder
