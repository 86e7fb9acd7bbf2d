// The dark green look of the whole window and the fonts that draw its symbols.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "theme/palette.hpp"

namespace theme {

// Every symbol the interface draws; each must come out of the font atlas as a real glyph.
inline constexpr std::string_view INTERFACE_GLYPHS =
    "⬡☰➕🖧⏹◐⏺⚠✔✖▾⟳↩🗑📷💾📁🖥🚀🔒🔓📂🔄🖵▤⏳✕—▶↔→…–";

// Adds the text fonts of every style and the symbol and emoji fallback fonts.
void setup_emoji_fonts();
// The same into an atlas of its own, which needs no toolkit context: the window builds it on
// another thread while it opens, then hands it to the context.
void setup_emoji_fonts(ImFontAtlas& atlas);
// Frees the font files and the atlas pixels once the atlas is on the GPU (after the first frame).
void release_font_sources();

// A font's glyph index has an entry for every code point up to its largest glyph: 129 k entries
// with U+1F680 in it, 10 k without. So, once the atlas is built, the few interface glyphs beyond
// U+FFFF move to code points the interface never shows as text (the C1 controls, U+0080 on), and
// every text drawn goes through atlas_text on its way to the toolkit.
void shrink_glyph_index();
// The text with those glyphs at their atlas code points: `s` itself when it has none, else a
// rewritten copy that stays valid until the fourth call after this one.
std::string_view atlas_text(std::string_view s);
// Installs the text styles, spacing and visual style.
void apply();

// The font of a text style (the toolkit's default before setup_emoji_fonts).
ImFont* font(TextStyle style);

// The caption text of a section: the title in capitals.
std::string section_title(std::string_view title);
// Extra vertical space before the next item, on top of the usual item spacing.
void gap(float points);
// Draws a section caption at the cursor.
void section_header(std::string_view title);

inline ImU32 u32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec4 vec4(Color c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

}  // namespace theme
