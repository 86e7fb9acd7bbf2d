// Fonts from the Windows fonts folder: Segoe UI for text, Segoe's symbol and emoji fonts after it.
#include "platform/paths.hpp"
#include "common/text.hpp"
#include "theme/font_files.hpp"

namespace theme {
namespace {

std::optional<std::filesystem::path> existing(const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

}  // namespace

FontFiles find_font_files() {
    // Decoded as UTF-8: a narrow path would be read in the ANSI code page, and a folder with other
    // letters in its name missed. Unset, empty or not Unicode, it is the usual one.
    auto windir = platform::env_unicode("WINDIR");
    std::filesystem::path fonts =
        (windir && !windir->empty() ? common::path_from_utf8(*windir) : std::filesystem::path(L"C:\\Windows")) / "Fonts";
    FontFiles f;
    f.regular = existing(fonts / "segoeui.ttf");
    f.bold = existing(fonts / "segoeuib.ttf");
    f.mono = existing(fonts / "consola.ttf");
    for (const char* name : {"seguisym.ttf", "seguiemj.ttf"})
        if (auto p = existing(fonts / name)) f.fallbacks.push_back(*p);
    return f;
}

// stb_truetype, compiled in, rasterizes here: nothing to let go of.
void release_font_rasterizer() {}

}  // namespace theme
