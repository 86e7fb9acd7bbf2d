/*
 * Puts text into the forms a PowerShell command line needs. Values are escaped for single-quoted
 * literals, while a whole script goes through utf16le_bytes and then base64_encode, the form that
 * -EncodedCommand expects. The functions keep no state.
 */
#include <cstdint>

#include "common/text.hpp"
#include "shared_folder/shared_folder.hpp"

namespace shared_folder {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes the sequence at s[i] of text already known to be valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The low six bits of a continuation byte.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    // The lead byte tells the length. For C3 A9 the result is (3 << 6) | 0x29 = U+00E9, and i
    // moves on by 2.
    if (c < 0x80) cp = c, i += 1;
    else if (c < 0xE0) cp = ((c & 0x1Fu) << 6) | b(1), i += 2;
    else if (c < 0xF0) cp = ((c & 0x0Fu) << 12) | (b(1) << 6) | b(2), i += 3;
    else cp = ((c & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3), i += 4;
    return cp;
}

void put_unit(std::string& out, std::uint16_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

// Doubles apostrophes, so it's becomes it''s. The caller adds the surrounding quotes.
std::string ps_single(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

std::string ps_single(const std::filesystem::path& path) { return ps_single(std::string_view(common::path_text(path))); }

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n input bytes fill n + 1 characters and the rest is padding: "Ma" gives "TWE=".
        for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? ALPHABET[(v >> (18 - 6 * k)) & 0x3F] : '=');
    }
    return out;
}

std::string utf16le_bytes(std::string_view utf8) {
    // Replacing invalid bytes first meets the precondition of next_code_point, which would
    // otherwise read past a cut-off sequence.
    std::string text = common::utf8_lossy(utf8);
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        if (cp < 0x10000) {
            put_unit(out, static_cast<std::uint16_t>(cp));
        } else {
            // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into
            // D83D and DE00.
            cp -= 0x10000;
            put_unit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            put_unit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    return out;
}

}  // namespace shared_folder
