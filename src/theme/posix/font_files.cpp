// Fonts found through fontconfig: DejaVu for text, Symbola for the symbols DejaVu lacks.
// fontconfig is loaded for the look-up and unloaded after it: it is needed once, at start-up,
// and would otherwise stay mapped, with its configuration, for the life of the program.
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <string>

#include "common/text.hpp"
#include "theme/font_files.hpp"

namespace theme {
namespace {

class Fontconfig {
public:
    Fontconfig() {
        // Loaded already by something else, its state is not ours to free.
        if (void* loaded = dlopen(LIBRARY, RTLD_LAZY | RTLD_NOLOAD)) {
            ours_ = false;
            dlclose(loaded);
        }
        lib_ = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        fini_ = reinterpret_cast<decltype(fini_)>(dlsym(lib_, "FcFini"));
        bool all = take(init_load, "FcInitLoadConfigAndFonts") && take(config_destroy, "FcConfigDestroy") &&
                   take(name_parse, "FcNameParse") && take(config_substitute, "FcConfigSubstitute") &&
                   take(default_substitute, "FcDefaultSubstitute") && take(font_match, "FcFontMatch") &&
                   take(pattern_destroy, "FcPatternDestroy") && take(pattern_get_string, "FcPatternGetString");
        if (!all) {
            dlclose(lib_);
            lib_ = nullptr;
        }
    }
    // Its caches and configuration are freed before it goes: unloaded, they would only be lost.
    ~Fontconfig() {
        if (!lib_) return;
        if (ours_ && fini_) fini_();
        dlclose(lib_);
    }
    Fontconfig(const Fontconfig&) = delete;
    Fontconfig& operator=(const Fontconfig&) = delete;
    explicit operator bool() const { return lib_ != nullptr; }

    decltype(&FcInitLoadConfigAndFonts) init_load = nullptr;
    decltype(&FcConfigDestroy) config_destroy = nullptr;
    decltype(&FcNameParse) name_parse = nullptr;
    decltype(&FcConfigSubstitute) config_substitute = nullptr;
    decltype(&FcDefaultSubstitute) default_substitute = nullptr;
    decltype(&FcFontMatch) font_match = nullptr;
    decltype(&FcPatternDestroy) pattern_destroy = nullptr;
    decltype(&FcPatternGetString) pattern_get_string = nullptr;

private:
    template <class F>
    bool take(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(lib_, name));
        return fn != nullptr;
    }
    static constexpr const char* LIBRARY = "libfontconfig.so.1";
    void* lib_ = nullptr;
    bool ours_ = true;
    decltype(&FcFini) fini_ = nullptr;
};

// The file fontconfig picks for the pattern, but only when it really is that family: fontconfig
// always answers with some font, and a substitute would not have the glyphs we need.
std::optional<std::filesystem::path> match(const Fontconfig& fc, FcConfig* config, const char* pattern,
                                           const char* family) {
    FcPattern* pat = fc.name_parse(reinterpret_cast<const FcChar8*>(pattern));
    if (!pat) return std::nullopt;
    fc.config_substitute(config, pat, FcMatchPattern);
    fc.default_substitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* found = fc.font_match(config, pat, &result);
    fc.pattern_destroy(pat);
    std::optional<std::filesystem::path> out;
    if (found) {
        FcChar8* file = nullptr;
        FcChar8* fam = nullptr;
        if (fc.pattern_get_string(found, FC_FILE, 0, &file) == FcResultMatch &&
            fc.pattern_get_string(found, FC_FAMILY, 0, &fam) == FcResultMatch &&
            common::ascii_lower(reinterpret_cast<const char*>(fam)) == common::ascii_lower(family))
            out = std::filesystem::path(reinterpret_cast<const char*>(file));
        fc.pattern_destroy(found);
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
    if (const Fontconfig fc; fc)
        if (FcConfig* config = fc.init_load()) {
            f.regular = match(fc, config, "DejaVu Sans:style=Book", "DejaVu Sans");
            f.bold = match(fc, config, "DejaVu Sans:style=Bold", "DejaVu Sans");
            f.mono = match(fc, config, "DejaVu Sans Mono:style=Book", "DejaVu Sans Mono");
            if (auto sym = match(fc, config, "Symbola", "Symbola")) f.fallbacks.push_back(*sym);
            fc.config_destroy(config);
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
