/*
 * Answers where things live from the environment first, then the user database, then a fixed path.
 * An empty variable counts as unset for the folder lookups, though env() itself returns it as an
 * empty string. The runtime folder falls back on user_base_dir(), so HOME affects both.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/text.hpp"

namespace platform {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_unicode(const char* name) {
    auto v = env(name);
    if (!v || !common::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::vector<std::string> program_args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::filesystem::path> self_exe_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path silently and adds no NUL, so a result that fills all 4096 bytes
    // may be incomplete and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::filesystem::path user_base_dir() {
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::optional<std::filesystem::path> site_machines_dir() { return std::nullopt; }

std::filesystem::path user_runtime_base() {
    // A relative path is ignored, as it would depend on the current folder.
    if (auto xdg = env_unicode("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
    return user_base_dir() / ".cache";
}

std::filesystem::path system_root() { return "/"; }

std::filesystem::path temp_dir() {
    if (auto t = env("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

std::string account_principal() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    // An account without a database entry is named by its number, such as "1000".
    return std::to_string(::geteuid());
}

}  // namespace platform
