// Where the interface's font files are on this system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace theme {

struct FontFiles {
    std::optional<std::filesystem::path> regular, bold, mono;  // none: the toolkit's own font
    std::vector<std::filesystem::path> fallbacks;              // symbol and emoji fonts, in order
};

FontFiles find_font_files();

// Compiled into the program (scripts/embed-fonts): DejaVu Sans for Latin, Greek and Cyrillic text
// and Symbola for the interface's symbols, each cut down to those characters. They come after the
// system's fonts, so that no font set a system has or lacks decides whether a word can be read.
extern const unsigned char EMBEDDED_TEXT_FONT[];
extern const std::size_t EMBEDDED_TEXT_FONT_SIZE;
extern const unsigned char EMBEDDED_SYMBOL_FONT[];
extern const std::size_t EMBEDDED_SYMBOL_FONT_SIZE;
// Their licences, which ask for the notices to go with every copy.
extern const char* const EMBEDDED_FONT_LICENCES;

// Lets go of the font rasterizer's library once the atlas is built (POSIX: FreeType, which is
// loaded again should the atlas ever be rebuilt).
void release_font_rasterizer();

}  // namespace theme
