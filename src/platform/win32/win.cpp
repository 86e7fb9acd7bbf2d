/*
 * Converts text between UTF-8 and UTF-16, reads environment variables and words system error codes
 * for the other Windows code. The strict conversion builds on the lenient one and then checks its
 * result. Nothing is kept between calls.
 */
#include "platform/win32/win.hpp"

#include <vector>

#include "common/text.hpp"

namespace platform::win {

std::wstring wide(std::string_view s) {
    auto u16 = common::utf16_from_utf8(s);
    return std::wstring(u16.begin(), u16.end());
}

std::string narrow(std::wstring_view s) { return common::utf8_from_utf16(std::u16string(s.begin(), s.end())); }

// UTF-16 without unpaired surrogates is exactly what narrows to valid UTF-8.
std::optional<std::string> narrow_strict(std::wstring_view s) {
    auto text = narrow(s);
    if (!common::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::wstring> env_wide(const wchar_t* name) {
    std::vector<wchar_t> buf(256);
    // Repeats because the variable may grow between two calls.
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            // An empty variable also returns 0, so only the error code, cleared before the call,
            // tells it from an unset one.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        // On success the length leaves out the null; when the buffer is too small it is the size
        // needed, null included. A value of 300 characters first returns 301, then 300 after the
        // resize.
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n);
    }
}

namespace {

std::string message_for(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
    // arguments are passed for placeholders like %1.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring msg = n && text ? std::wstring(text, n) : std::wstring();
    if (text) ::LocalFree(text);
    // The system's texts end with a full stop and a line break.
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' ' || msg.back() == L'.'))
        msg.pop_back();
    // A code without a system text, say 99999, becomes "error 99999 (os error 99999)".
    std::string out = msg.empty() ? "error " + std::to_string(code) : narrow(msg);
    return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::string os_error(DWORD code) { return message_for(code); }

}  // namespace platform::win
