// Where the interface's font files are on this system.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace theme {

struct FontFiles {
    std::optional<std::filesystem::path> regular, bold, mono;  // none: the toolkit's own font
    std::vector<std::filesystem::path> fallbacks;              // symbol and emoji fonts, in order
};

FontFiles find_font_files();

// Lets go of the font rasterizer's library once the atlas is built (POSIX: FreeType, which is
// loaded again should the atlas ever be rebuilt).
void release_font_rasterizer();

}  // namespace theme
