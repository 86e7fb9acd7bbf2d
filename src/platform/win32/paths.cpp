/*
 * Answers questions about the process's surroundings: environment variables, arguments, its own
 * executable, base folders and the account. Most values are read from the environment at each
 * call, so a later change to a variable shows in the next answer. Several folders have a fixed
 * fallback, and none is checked for existence here.
 */
#include "platform/paths.hpp"

#include <vector>

#include "platform/win32/win.hpp"

#include <shellapi.h>

namespace platform {
namespace {

// A variable that is set, not empty and valid Unicode, else the fallback.
std::filesystem::path unicode_or(const wchar_t* name, const wchar_t* fallback) {
    if (auto v = win::env_wide(name); v && !v->empty() && win::narrow_strict(*v)) return *v;
    return fallback;
}

}  // namespace

std::optional<std::string> env(const char* name) {
    auto v = win::env_wide(win::wide(name).c_str());
    if (!v) return std::nullopt;
    return win::narrow(*v);
}

// Unlike env, nullopt here can also mean that the variable is set but is not valid Unicode.
std::optional<std::string> env_unicode(const char* name) {
    auto v = win::env_wide(win::wide(name).c_str());
    if (!v) return std::nullopt;
    return win::narrow_strict(*v);
}

// The C runtime's narrow argv can lose characters outside the code page, so the wide command line
// is parsed again; argv serves only when that fails.
std::vector<std::string> program_args(int argc, char** argv) {
    int n = 0;
    wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide_argv) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide_argv[i]));
    ::LocalFree(wide_argv);
    return out;
}

std::optional<std::filesystem::path> self_exe_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A truncated path fills the buffer and returns its full size, so only a smaller n proves
        // the path is whole. The buffer doubles from 260 up to 33280, and a path that does not fit
        // then gives nullopt.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// USERPROFILE is taken exactly as it is, also when it is not valid Unicode: it names a real folder.
std::filesystem::path user_base_dir() {
    if (auto v = win::env_wide(L"USERPROFILE"); v && !v->empty()) return *v;
    return L"C:\\Users\\Public";
}

// A fixed path, so the optional always holds a value, whether or not the drive is there.
std::optional<std::filesystem::path> site_machines_dir() { return std::filesystem::path(L"S:\\Kelstone\\vm"); }

std::filesystem::path user_runtime_base() { return unicode_or(L"LOCALAPPDATA", L"C:\\Users\\Public\\AppData\\Local"); }

std::filesystem::path system_root() { return unicode_or(L"SystemRoot", L"C:\\Windows"); }

std::filesystem::path temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    // On success n excludes the terminator, so 261 is the most that fits in 262 characters; a
    // larger n is the size needed, and the buffer is not usable.
    if (n == 0 || n > MAX_PATH + 1) return system_root() / "Temp";
    return std::filesystem::path(std::wstring(buf, n));
}

// "DOMAIN\user"; a variable that is missing or not valid Unicode counts as empty.
std::string account_principal() {
    auto part = [](const wchar_t* name) {
        auto v = win::env_wide(name);
        auto s = v ? win::narrow_strict(*v) : std::nullopt;
        return s ? *s : std::string();
    };
    // The backslash is always there: with both variables missing the result is a lone "\".
    return part(L"USERDOMAIN") + "\\" + part(L"USERNAME");
}

}  // namespace platform
