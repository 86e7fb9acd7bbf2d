// Small aids shared by the win32 tests.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace win_test {

// The helper program built beside the tests.
std::filesystem::path helper();

// A fresh folder under the temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or removes, with none) an environment variable for the life of the guard.
class EnvVar {
public:
    EnvVar(std::wstring name, std::optional<std::wstring> value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// A command running the helper with these arguments.
platform::Command helper_command(std::vector<std::string> args);

// True when the process ends (or is already gone) within the limit.
bool ends_within(platform::Pid pid, std::chrono::milliseconds limit);

std::string read_bytes(const std::filesystem::path& file);
// NUL-terminated records, as the helper writes them.
std::vector<std::string> split_records(const std::string& bytes);

// A text holding an unpaired surrogate: not valid Unicode.
inline const std::wstring NOT_UNICODE = std::wstring(L"bad") + wchar_t(0xD800) + L"name";

}  // namespace win_test
