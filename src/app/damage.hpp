// Which part of the window a frame changed. An idle window changes a few labels a second (the host
// memory badge); under a software renderer redrawing the whole window for that costs far more than
// redrawing the strip that changed, so only the changed area is rendered again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct ImDrawData;

namespace app {

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    Rect unite(const Rect& o) const;
    bool operator==(const Rect&) const = default;
};

// One draw list (one toolkit window) of a frame: who it is, what it drew, and where.
struct ListPrint {
    const void* list;
    std::uint64_t hash;
    Rect bounds;
    std::uint64_t shape = 0;        // the hash of everything but the vertices
    std::vector<unsigned char> vtx; // the vertices themselves, kept to find what moved
};

// With `keep_vertices`, changes that only alter vertices (a label's digits, a sparkline's end) are
// located to those vertices instead of the whole window.
std::vector<ListPrint> fingerprint(const ImDrawData& data, bool keep_vertices = false);

// The areas to render again, without overlaps: empty when nothing changed; the whole window when
// windows came, went or changed order.
std::vector<Rect> damage(const std::vector<ListPrint>& before, const std::vector<ListPrint>& now, const Rect& full);

// The draw commands' own clip rectangles, to put back after a clipped pass.
std::vector<Rect> clip_rects(const ImDrawData& data);
// Limits every draw command to the area within its own rectangle (commands outside draw nothing).
void clip_to(ImDrawData& data, const std::vector<Rect>& own, const Rect& area);

}  // namespace app
