// vandry.com, the console form of vandry.exe. A command prompt neither waits for a windowed
// program nor hands it its pipes and redirections, and it takes the status of none: typed as
// "vandry", cmd prefers this one (.com comes first in PATHEXT), which runs vandry.exe from its own
// folder with the same arguments on its own standard streams, waits for it and ends with its
// status. Standard output is UTF-8, and the console is told so for as long as this runs.
//
// A program of its own, so small that it goes to the system directly rather than through the
// platform layer, which it would otherwise pull in whole.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The command line after the program's own name, as the system quotes it: the name is quoted or
// ends at the first blank; the rest goes on unchanged, so every argument reaches vandry.exe as typed.
const wchar_t* arguments_after_name(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    return line;
}

// A standard stream as the child may inherit it (none stays none).
HANDLE inheritable(DWORD which) {
    HANDLE h = ::GetStdHandle(which), copy = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

void say(const std::wstring& text) {
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0, n = 0;
    if (::GetConsoleMode(err, &mode)) {
        ::WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
        return;
    }
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
    ::WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &n, nullptr);
}

}  // namespace

int wmain() {
    std::wstring self = own_path();
    auto slash = self.find_last_of(L"\\/");
    if (self.empty() || slash == std::wstring::npos) {
        say(L"vandry: cannot find where vandry.com itself is\r\n");
        return 1;
    }
    const std::wstring exe = self.substr(0, slash + 1) + L"vandry.exe";
    std::wstring line = L"\"" + exe + L"\"" + arguments_after_name(::GetCommandLineW());

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inheritable(STD_INPUT_HANDLE);
    si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    si.hStdError = inheritable(STD_ERROR_HANDLE);
    // The program writes UTF-8; a console set to another code page would show its "🚀" as "≡ƒÜÇ".
    const UINT code_page = ::GetConsoleOutputCP();
    if (code_page != 0) ::SetConsoleOutputCP(CP_UTF8);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        DWORD e = ::GetLastError();
        if (code_page != 0) ::SetConsoleOutputCP(code_page);
        say(L"vandry: cannot start " + exe + L" (Windows error " + std::to_wstring(e) + L")\r\n");
        return 1;
    }
    ::CloseHandle(pi.hThread);
    // No deadline: the prompt is to wait exactly as long as the program runs, as it waits for any
    // console program (a Ctrl+C ends this wait and leaves the window open).
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 1;
    if (!::GetExitCodeProcess(pi.hProcess, &status)) status = 1;
    ::CloseHandle(pi.hProcess);
    if (code_page != 0) ::SetConsoleOutputCP(code_page);
    return static_cast<int>(status);
}
