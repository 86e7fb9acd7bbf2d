/*
 * Gives the win32 tests guards that undo their own changes, and a way to run the helper and read
 * its results. A test starts the command from helper_command, waits for it, then passes the file
 * it wrote through read_bytes and split_records.
 */
#include "support.hpp"

#include <fstream>
#include <sstream>

#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/win32/win.hpp"

namespace win_test {

std::filesystem::path helper() { return platform::self_exe_path()->parent_path() / L"win32_helper.exe"; }

TempDir::TempDir() {
    std::uint64_t tag = 0;
    // The random tag keeps test runs from sharing a folder that one of them would delete.
    platform::random_bytes(&tag, sizeof tag);
    path_ = platform::temp_dir() / (L"vandry-win-test-" + std::to_wstring(tag));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// name_ must stay declared before old_, whose initializer reads it to save the value before the
// body overwrites it.
EnvVar::EnvVar(std::wstring name, std::optional<std::wstring> value)
    : name_(std::move(name)), old_(platform::win::env_wide(name_.c_str())) {
    ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

EnvVar::~EnvVar() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

platform::Command helper_command(std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = helper();
    cmd.args = std::move(args);
    return cmd;
}

bool ends_within(platform::Pid pid, std::chrono::milliseconds limit) {
    platform::win::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    // OpenProcess fails for a pid that no longer exists, so a null handle counts as ended.
    if (!h) return true;
    return ::WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

std::string read_bytes(const std::filesystem::path& file) {
    // Text mode would turn CRLF into LF and stop at a Ctrl-Z byte.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> split_records(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "a\0\0b" yields "a" and "": empty records are kept, and bytes after the last NUL are
    // dropped.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\0') {
            out.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

}  // namespace win_test
