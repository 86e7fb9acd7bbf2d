// Which part of the window a frame changed. An idle window changes a few labels a second (the host
// memory badge); under a software renderer redrawing the whole window for that costs far more than
// redrawing the strip that changed, so only the changed area is rendered again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct ImDrawData;
struct ImDrawList;

namespace app {

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    Rect unite(const Rect& o) const;
    bool operator==(const Rect&) const = default;
};

// What one draw command asks of the renderer, vertices aside.
struct CmdPrint {
    float clip[4];
    std::uintptr_t texture;
    unsigned vtx_offset, idx_offset, elem_count;
    std::uintptr_t callback;
    bool operator==(const CmdPrint&) const = default;
};

// One draw list (one toolkit window) of a frame: who it is and a copy of what it drew. Frames are
// compared byte for byte, which is cheaper than hashing them.
struct ListPrint {
    const void* list = nullptr;
    std::vector<CmdPrint> cmds;
    std::vector<unsigned char> idx;
    std::vector<unsigned char> vtx;
    Rect clips;  // the union of the clip rectangles of the commands that draw
};

// The frame's prints, written into `out` so that its buffers are reused from frame to frame.
void fingerprint(const ImDrawData& data, std::vector<ListPrint>& out);
std::vector<ListPrint> fingerprint(const ImDrawData& data);

// Whether the frame draws exactly what the prints recorded: comparing costs no copy.
bool unchanged(const std::vector<ListPrint>& prints, const ImDrawData& now);

// The areas to render again, the recorded frame against this one, without overlaps: empty when
// nothing changed; the whole window when windows came, went or changed order.
std::vector<Rect> damage(const std::vector<ListPrint>& before, const ImDrawData& now, const Rect& full);

// The draw commands' own clip rectangles, to put back after a clipped pass.
std::vector<Rect> clip_rects(const ImDrawData& data);
// Limits every draw command to the area within its own rectangle (commands outside draw nothing),
// and returns the draw lists that still draw something there.
std::vector<ImDrawList*> clip_to(ImDrawData& data, const std::vector<Rect>& own, const Rect& area);

}  // namespace app
