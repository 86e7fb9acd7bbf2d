// Where things live on this operating system, and the environment.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The variable's value, or none when it is not set.
std::optional<std::string> env(const char* name);
// The variable's value when it is set and valid UTF-8, else none.
std::optional<std::string> env_unicode(const char* name);

// This program's command line, its own name first, as UTF-8 text (Windows: the system's UTF-16
// command line, not main's argv, which is in the ANSI code page).
std::vector<std::string> program_args(int argc, char** argv);

// This program's own executable, when the system can say.
std::optional<std::filesystem::path> self_exe_path();

// The folder under which the machines folder is looked for (Windows: USERPROFILE, else
// C:\Users\Public; POSIX: HOME, else the account's home from the user database).
std::filesystem::path user_base_dir();
// A folder whose "profiles" subfolder, when present, makes it the machines folder ahead of the
// per-user ones (Windows only).
std::optional<std::filesystem::path> site_machines_dir();
// The per-user folder for runtime files, before "vandry" is appended (Windows: LOCALAPPDATA, else
// C:\Users\Public\AppData\Local; POSIX: XDG_RUNTIME_DIR, else HOME/.cache).
std::filesystem::path user_runtime_base();
// The system folder of Windows (SystemRoot, else C:\Windows); "/" elsewhere.
std::filesystem::path system_root();
// The user's temporary folder.
std::filesystem::path temp_dir();
// What separates the folders of a search-path list such as PATH.
#ifdef _WIN32
inline constexpr char PATH_LIST_SEPARATOR = ';';
#else
inline constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// The longest file name (one path component) the file systems take, in bytes, and the longest
// whole path the system calls take without long-path support (Windows: MAX_PATH less its NUL).
inline constexpr std::size_t MAX_FILE_NAME = 255;
#ifdef _WIN32
inline constexpr std::size_t MAX_PATH_LENGTH = 259;
#else
inline constexpr std::size_t MAX_PATH_LENGTH = 4095;
#endif

// The account name used in permission grants ("DOMAIN\user" on Windows, the user name elsewhere).
std::string account_principal();

}  // namespace platform
