#include "theme/theme.hpp"

#include <imgui.h>

namespace theme {

// The toolkit's defaults until the full theme lands.
void setup_emoji_fonts() {}

void apply() { ImGui::StyleColorsDark(); }

}  // namespace theme
