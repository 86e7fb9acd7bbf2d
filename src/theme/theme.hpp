// The dark green look of the whole window and the fonts that draw its symbols.
#pragma once

namespace theme {

// Adds the symbol and emoji fallback fonts to the toolkit's fonts.
void setup_emoji_fonts();
// Installs the text styles, spacing and visual style.
void apply();

}  // namespace theme
