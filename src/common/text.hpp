// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

namespace detail {
inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
template <class N>
    requires std::is_integral_v<N>
inline void append_arg(std::string& out, N n) {
    out.append(std::to_string(n));
}
}  // namespace detail

// Fills each "{}" of the template, left to right, with the next argument. Templates are the
// message texts themselves, so they read the same in code as on screen.
template <class... Args>
std::string fill(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    auto put = [&](const auto& arg) {
        auto at = tmpl.find("{}");
        if (at == std::string_view::npos) return;
        out.append(tmpl.substr(0, at));
        detail::append_arg(out, arg);
        tmpl.remove_prefix(at + 2);
    };
    (put(args), ...);
    out.append(tmpl);
    return out;
}

// Trims Unicode white space (ASCII space, tab, line breaks, and the common non-ASCII spaces).
std::string_view trim(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// ASCII-only white space trimming, for protocols that define it that way.
std::string_view trim_ascii(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16 and back. An unpaired surrogate is written as its own three-byte sequence
// (which is not valid UTF-8) and read back as itself, so every UTF-16 string survives the round
// trip; other invalid bytes become U+FFFD.
std::u16string utf16_from_utf8(std::string_view utf8);
std::string utf8_from_utf16(std::u16string_view utf16);

// Paths in files, messages and command lines are UTF-8 text; the file system's own form differs by
// platform (UTF-16 on Windows), so conversions go through these and never through path::string(),
// path(std::string) or the locale, which on Windows mean the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);
// The path as text for messages and arguments. Exact for every path: POSIX bytes that are not
// UTF-8 stay as they are, an unpaired surrogate on Windows stays as its three-byte sequence, and
// path_from_utf8 gives the same path back.
std::string path_text(const std::filesystem::path& path);
// The path as valid UTF-8, for stored files and JSON; none when it cannot be written so (POSIX
// bytes that are not UTF-8; unpaired UTF-16 surrogates on Windows).
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

std::string ascii_lower(std::string_view s);
// Full Unicode upper-casing of the characters the interface uses (Latin, Greek, Cyrillic); other
// characters are kept.
std::string upper(std::string_view s);

std::vector<std::string_view> split_lines(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A number with a fixed count of decimals, "C" locale ("12.5").
std::string fixed(double value, int decimals);
// Zero-padded decimal ("07").
std::string padded(std::uint64_t value, int width);

// Natural order: runs of digits compare by their value, so m2 comes before m10; names that differ
// only in leading zeros ("m01", "m1") fall back to byte order, so the order stays total.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace common
