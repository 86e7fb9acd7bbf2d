// What every win32 file here shares: text conversions, the system's error messages, owned handles.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::win {

// UTF-8 to UTF-16; invalid bytes become U+FFFD. The inverse of narrow, lone surrogates included.
std::wstring wide(std::string_view utf8);
// UTF-16 to 8-bit text. An unpaired surrogate is kept as its own three-byte sequence (which is not
// valid UTF-8), so text that was not valid Unicode stays recognisable as such.
std::string narrow(std::wstring_view utf16);
// Strict UTF-16 to UTF-8: none when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

// The variable's raw value, or none when it is not set.
std::optional<std::wstring> env_wide(const wchar_t* name);

// The system's message for an error code, in the form users see elsewhere on this system.
std::string os_error(DWORD code = ::GetLastError());

// The path as the system's wide-character calls want it.
inline const wchar_t* wpath(const std::filesystem::path& p) { return p.c_str(); }

// A kernel handle closed when dropped.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h_) ::CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

}  // namespace platform::win
