// The child process of the win32 tests. Arguments are read as the system gives them (UTF-16), so
// quoting and non-ASCII text can be checked exactly:
//   args FILE ARG...      writes each ARG to FILE as UTF-8, each followed by a NUL byte
//   exit N                exits with code N
//   sleep MS              sleeps, then exits 0
//   spin MS               keeps one processor busy, then exits 0
//   print N               writes N bytes to standard output and N to standard error, interleaved
//   echo                  copies standard input to standard output
//   env NAME              prints the variable's value, or "<unset>"
//   lock DIR              takes the single-instance lock in DIR, prints "locked" and sleeps 60 s
//   grandchild DIE        starts "sleep 60000" (ending with this program when DIE is 1), prints
//                         its process id and exits without waiting for it
//   with VAR=VALUE|-VAR... -- PROGRAM ARG...
//                         runs PROGRAM with these variables set (or, with "-", removed), its
//                         standard streams this program's, and exits with its status: Wine sets
//                         USERPROFILE and WINDIR itself, whatever the caller's environment says
// Copied under the name icacls.exe it stands in for icacls: it appends its arguments to the file
// named by FAKE_ICACLS_RECORD, prints FAKE_ICACLS_STDERR on standard error and exits with
// FAKE_ICACLS_EXIT. Copied under the name qemu-system-x86_64.exe with FAKE_QEMU_RECORD set, it
// stands in for QEMU: it appends its arguments to that file and exits with status 1. Copied under
// the name qemu-img.exe with FAKE_QEMU_IMG_INFO set, it stands in for qemu-img: it appends its
// arguments to FAKE_QEMU_IMG_RECORD (when set), prints that file's text and exits with status 0.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/win32/win.hpp"

namespace {

using platform::win::narrow;

void put(HANDLE h, const std::string& s) {
    DWORD n = 0;
    ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string env_text(const wchar_t* name) {
    auto v = platform::win::env_wide(name);
    return v ? narrow(*v) : std::string();
}

void append_args(const std::string& file, const std::vector<std::wstring>& args, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < args.size(); ++i) out += narrow(args[i]) + '\0';
    if (FILE* f = _wfopen(platform::win::wide(file).c_str(), L"ab")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
}

int fake_icacls(const std::vector<std::wstring>& args) {
    if (auto rec = env_text(L"FAKE_ICACLS_RECORD"); !rec.empty()) append_args(rec, args, 1);
    put(::GetStdHandle(STD_ERROR_HANDLE), env_text(L"FAKE_ICACLS_STDERR"));
    return std::atoi(env_text(L"FAKE_ICACLS_EXIT").c_str());
}

int run_with(const std::vector<std::wstring>& args) {
    platform::Command cmd;
    std::size_t i = 2;
    for (; i < args.size() && args[i] != L"--"; ++i) {
        std::string setting = narrow(args[i]);
        if (setting.starts_with("-")) {
            cmd.env_remove.push_back(setting.substr(1));
        } else if (auto eq = setting.find('='); eq != std::string::npos) {
            cmd.env_set.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
        }
    }
    if (i + 1 >= args.size()) return 64;
    cmd.program = args[i + 1];
    for (std::size_t k = i + 2; k < args.size(); ++k) cmd.args.push_back(narrow(args[k]));
    cmd.in = cmd.out = cmd.err = platform::Stdio::inherit();
    cmd.no_window = false;
    cmd.die_with_parent = true;
    auto child = platform::spawn(cmd);
    if (!child) return 65;
    auto status = child->wait();
    return status ? status->code : 66;
}

int grandchild(bool die_with_parent) {
    platform::Command cmd;
    cmd.program = *platform::self_exe_path();
    cmd.args = {"sleep", "60000"};
    cmd.die_with_parent = die_with_parent;
    auto child = platform::spawn(cmd);
    if (!child) return 2;
    child->release();
    put(::GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(child->id()) + "\n");
    return 0;
}

void spin(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    volatile unsigned long x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1;
}

void echo() {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
        put(::GetStdHandle(STD_OUTPUT_HANDLE), std::string(buf, n));
}

void print(std::size_t n) {
    std::string chunk(4096, 'o'), echunk(4096, 'e');
    for (std::size_t done = 0; done < n; done += chunk.size()) {
        std::size_t k = std::min(chunk.size(), n - done);
        put(::GetStdHandle(STD_OUTPUT_HANDLE), chunk.substr(0, k));
        put(::GetStdHandle(STD_ERROR_HANDLE), echunk.substr(0, k));
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv, argv + argc);
    ::LocalFree(argv);
    auto self = platform::self_exe_path();
    if (self && _wcsicmp(self->filename().c_str(), L"icacls.exe") == 0) return fake_icacls(args);
    if (auto rec = env_text(L"FAKE_QEMU_RECORD");
        !rec.empty() && self && _wcsicmp(self->filename().c_str(), L"qemu-system-x86_64.exe") == 0) {
        append_args(rec, args, 1);
        return 1;
    }
    if (auto info = env_text(L"FAKE_QEMU_IMG_INFO");
        !info.empty() && self && _wcsicmp(self->filename().c_str(), L"qemu-img.exe") == 0) {
        if (auto rec = env_text(L"FAKE_QEMU_IMG_RECORD"); !rec.empty()) append_args(rec, args, 1);
        std::string text;
        if (std::FILE* f = _wfopen(platform::win::wide(info).c_str(), L"rb")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
            std::fclose(f);
        }
        put(::GetStdHandle(STD_OUTPUT_HANDLE), text);
        return 0;
    }
    if (args.size() < 2) return 64;
    std::string mode = narrow(args[1]);
    std::string arg = args.size() > 2 ? narrow(args[2]) : std::string();
    if (mode == "args" && args.size() > 2) append_args(arg, args, 3);
    else if (mode == "exit") return std::atoi(arg.c_str());
    else if (mode == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    else if (mode == "spin") spin(std::atoi(arg.c_str()));
    else if (mode == "print") print(static_cast<std::size_t>(std::atoll(arg.c_str())));
    else if (mode == "echo") echo();
    else if (mode == "env") {
        auto v = platform::win::env_wide(args[2].c_str());
        put(::GetStdHandle(STD_OUTPUT_HANDLE), v ? narrow(*v) : "<unset>");
    } else if (mode == "with") return run_with(args);
    else if (mode == "grandchild") return grandchild(arg == "1");
    else if (mode == "lock") {
        auto lock = platform::InstanceLock::try_take(args[2]);
        if (!lock || !*lock) return 3;
        put(::GetStdHandle(STD_OUTPUT_HANDLE), "locked\n");
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    else return 64;
    return 0;
}
