#include "platform/win32/win.hpp"

#include <vector>

namespace platform::win {

std::wstring wide(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
        bool ok = n > 0;
        for (std::size_t k = 1; ok && k < n; ++k) ok = cont(i + k);
        char32_t cp = 0;
        if (ok) {
            cp = n == 1 ? b : b & (0xFF >> (n + 1));
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            // Overlong forms and values past U+10FFFF are not text.
            ok = !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        }
        if (!ok) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        // A surrogate written on its own (see narrow) comes back as itself.
        if (cp >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += n;
    }
    return out;
}

std::string narrow(std::wstring_view s) {
    std::string out;
    out.reserve(s.size());
    auto put = [&](char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = static_cast<char16_t>(s[i]);
        bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < s.size()) {
            char32_t low = static_cast<char16_t>(s[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        put(c);
    }
    return out;
}

std::optional<std::string> narrow_strict(std::wstring_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = static_cast<char16_t>(s[i]);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < s.size() && static_cast<char16_t>(s[i + 1]) >= 0xDC00 &&
                static_cast<char16_t>(s[i + 1]) <= 0xDFFF) {
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    }
    return narrow(s);
}

std::optional<std::wstring> env_wide(const wchar_t* name) {
    std::vector<wchar_t> buf(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n);
    }
}

namespace {

std::string message_for(DWORD code) {
    wchar_t* text = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring msg = n && text ? std::wstring(text, n) : std::wstring();
    if (text) ::LocalFree(text);
    // The system's texts end with a full stop and a line break.
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' ' || msg.back() == L'.'))
        msg.pop_back();
    std::string out = msg.empty() ? "error " + std::to_string(code) : narrow(msg);
    return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::string os_error(DWORD code) { return message_for(code); }

}  // namespace platform::win
