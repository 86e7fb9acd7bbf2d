/*
 * Checks, trims, converts and compares text held as UTF-8 bytes. The strict decode step underlies
 * trimming, validation, lossy repair and upper-casing, which each choose what to do when it
 * returns 0. The UTF-16 conversions use a looser decoder that lets lone surrogates through, and
 * the path functions build on them where native characters are wider than a byte. Trimming and
 * splitting return views into the caller's buffer, which must outlive them.
 */
#include "common/text.hpp"

#include <charconv>

namespace common {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, since b(k) has no bounds check of its own.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // C0 80 would give 0, below the two-byte minimum of 0x80, and ED A0 80 the surrogate U+D800;
    // both are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Checks nothing: a surrogate comes out as three bytes, which utf8_from_utf16 relies on for
// unpaired ones. U+00E9 becomes C3 A9.
void encode(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Length of the white space that ends at s.size(), walking back over whole sequences.
std::size_t trailing_space(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        char32_t cp;
        // The sequence must reach exactly to end. For 20 80, start lands on the space but decode
        // gives 1, not 2, so both bytes stay. A result of 0 also stops here, before the unset cp
        // is looked at.
        if (decode(s, start, cp) != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.size() - end;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        i += n;
    }
    s.remove_prefix(i);
    s.remove_suffix(trailing_space(s));
    return s;
}

// Bytes suffice here, as every byte of a multi-byte UTF-8 sequence is 0x80 or above; U+00A0, which
// trim removes, stays.
std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        std::size_t n = decode(bytes, i, cp);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            // Skips one byte only, so the next may start a character: E2 82 41 gives two U+FFFD
            // and then A.
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // C0 and C1 begin only overlong forms and F5 upward would pass U+10FFFF, so they get 0, as
        // do stray continuation bytes.
        std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
        bool ok = n > 0;
        for (std::size_t k = 1; ok && k < n; ++k) ok = cont(i + k);
        char32_t cp = 0;
        if (ok) {
            // The mask keeps the lead byte's payload: 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
            cp = n == 1 ? b : b & (0xFF >> (n + 1));
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            // Overlong forms and values past U+10FFFF are not text.
            ok = !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        }
        if (!ok) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // A surrogate written on its own comes back as itself.
        if (cp >= 0x10000) {
            // U+1F680 less 0x10000 is 0xF680: the top ten bits, 0x3D, give D83D and the low ten,
            // 0x280, give DE80.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

std::string utf8_from_utf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Joins only a high surrogate directly followed by a low one; testing i + 1 first keeps
        // the read inside s.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            encode(out, 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
            continue;
        }
        encode(out, c);
    }
    return out;
}

using native_char = std::filesystem::path::value_type;

std::filesystem::path path_from_utf8(std::string_view text) {
    if constexpr (sizeof(native_char) == 1) {
        return std::filesystem::path(std::string(text));
    } else {
        auto u16 = utf16_from_utf8(text);
        return std::filesystem::path(std::basic_string<native_char>(u16.begin(), u16.end()));
    }
}

std::string path_text(const std::filesystem::path& path) {
    const auto& native = path.native();
    if constexpr (sizeof(native_char) == 1) {
        return std::string(native.begin(), native.end());
    } else {
        return utf8_from_utf16(std::u16string(native.begin(), native.end()));
    }
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    auto text = path_text(path);
    // decode refuses surrogates, so the three-byte form path_text writes for an unpaired one gives
    // nullopt too.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        if (n == 0) {
            out.push_back(s[i++]);
            continue;
        }
        i += n;
        // Only one branch applies to a character. ß becomes two letters and skips encode, the
        // division sign U+00F7 lies among small letters without being one, and ÿ has its capital
        // far off at U+0178.
        if (cp >= 'a' && cp <= 'z') cp -= 0x20;
        else if (cp == 0xDF) { out.append("SS"); continue; }
        else if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) cp -= 0x20;
        else if (cp == 0xFF) cp = 0x178;
        else if (cp >= 0x100 && cp <= 0x17F && cp != 0x131 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
            // Latin Extended-A pairs capitals and small letters; the parity flips after U+0138.
            bool small = (cp < 0x139 || cp > 0x148) ? (cp % 2 == 1) : (cp % 2 == 0);
            // From U+0179 capitals are odd again: ž (U+017E) is even, so it becomes U+017D.
            if (cp >= 0x179) small = (cp % 2 == 0);
            if (small) cp -= 1;
        }
        else if (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) cp -= 0x20;
        else if (cp >= 0x430 && cp <= 0x44F) cp -= 0x20;
        else if (cp >= 0x450 && cp <= 0x45F) cp -= 0x50;
        encode(out, cp);
    }
    return out;
}

// A final line feed adds no empty line and empty text gives no lines: "a\r\n\nb\n" yields a, an
// empty line and b.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string fixed(double value, int decimals) {
    // The same digits as printf's "%.*f", without printf: figures are formatted every frame, and
    // printf's machinery is a lot of code to bring back into the cache each time.
    char buf[400];
    // The largest double has 309 digits before the point, so with sign and point 89 decimals still
    // fit. to_chars writes no terminating zero, hence the string is built up to end.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buf, end);
}

std::string padded(std::uint64_t value, int width) {
    std::string s = std::to_string(value);
    // The cast to int makes a negative width add nothing; 123 with width 2 stays whole.
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Keeps an index for each name, since runs of equal value can differ in length: past 01 and 1, i
// has moved two and j one.
bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            // The values, without leading zeros: the longer is the larger, else the digits decide.
            std::size_t iz = i, jz = j;
            while (iz + 1 < ie && a[iz] == '0') ++iz;
            while (jz + 1 < je && b[jz] == '0') ++jz;
            const auto da = a.substr(iz, ie - iz), db = b.substr(jz, je - jz);
            // Nothing is parsed into an integer, so runs of any length work: 2 against 10 is
            // settled by length, 19 against 12 by the digits.
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ie;
            j = je;
            continue;
        }
        // Unsigned, so bytes from 0x80 up sort after ASCII even where char is signed, as in the
        // final a < b.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) return i == a.size();  // a prefix comes first
    return a < b;
}

}  // namespace common
