// Fonts found through fontconfig: DejaVu for text, Symbola for the symbols DejaVu lacks.
#include <fontconfig/fontconfig.h>

#include <string>

#include "common/text.hpp"
#include "theme/font_files.hpp"

namespace theme {
namespace {

// The file fontconfig picks for the pattern, but only when it really is that family: fontconfig
// always answers with some font, and a substitute would not have the glyphs we need.
std::optional<std::filesystem::path> match(FcConfig* config, const char* pattern, const char* family) {
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
    if (!pat) return std::nullopt;
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(config, pat, &result);
    FcPatternDestroy(pat);
    std::optional<std::filesystem::path> out;
    if (found) {
        FcChar8* file = nullptr;
        FcChar8* fam = nullptr;
        if (FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch &&
            FcPatternGetString(found, FC_FAMILY, 0, &fam) == FcResultMatch &&
            common::ascii_lower(reinterpret_cast<const char*>(fam)) == common::ascii_lower(family))
            out = std::filesystem::path(reinterpret_cast<const char*>(file));
        FcPatternDestroy(found);
    }
    return out;
}

std::optional<std::filesystem::path> existing(const char* path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return std::filesystem::path(path);
    return std::nullopt;
}

}  // namespace

FontFiles find_font_files() {
    FontFiles f;
    if (FcConfig* config = FcInitLoadConfigAndFonts()) {
        f.regular = match(config, "DejaVu Sans:style=Book", "DejaVu Sans");
        f.bold = match(config, "DejaVu Sans:style=Bold", "DejaVu Sans");
        f.mono = match(config, "DejaVu Sans Mono:style=Book", "DejaVu Sans Mono");
        if (auto sym = match(config, "Symbola", "Symbola")) f.fallbacks.push_back(*sym);
        FcConfigDestroy(config);
    }
    // Debian's locations, for a system whose fontconfig cache is missing or broken.
    if (!f.regular) f.regular = existing("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (!f.bold) f.bold = existing("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    if (!f.mono) f.mono = existing("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    if (f.fallbacks.empty())
        if (auto sym = existing("/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"))
            f.fallbacks.push_back(*sym);
    return f;
}

}  // namespace theme
