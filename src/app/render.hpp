// Drawing a frame's draw data with OpenGL: whole, or only within the areas that changed.
#pragma once

#include <vector>

#include "app/damage.hpp"
#include "app/region_present.hpp"

struct ImDrawData;

namespace app {

// An area of the display in framebuffer pixels.
PixelRect pixels(const ImDrawData& data, const Rect& area, int fb_h);

// Puts the backdrop of the window, under every toolkit window, into the frame's background layer.
// Called once per frame after the toolkit's NewFrame; partial renders need it.
void paint_backdrop();

// Renders into the bound framebuffer: the whole frame, or only within each area (display
// coordinates), leaving every pixel outside them as it was.
void render(ImDrawData* data, const std::vector<Rect>& areas, bool whole, int fb_w, int fb_h);

}  // namespace app
