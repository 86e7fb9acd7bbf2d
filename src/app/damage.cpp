#include "app/damage.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstring>

namespace app {
namespace {

struct Hasher {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void word(std::uint64_t w) { h = (h ^ w) * 0x100000001b3ull ^ (h >> 29); }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, b + i, 8);
            word(w);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, b + i, n - i);
        word(tail ^ n);
    }
};

}  // namespace

Rect Rect::unite(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

std::vector<ListPrint> fingerprint(const ImDrawData& data, bool keep_vertices) {
    std::vector<ListPrint> out;
    out.reserve(static_cast<std::size_t>(data.CmdListsCount));
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList* list = data.CmdLists[i];
        Hasher hs;
        const std::size_t vbytes = static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert);
        hs.bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        Rect clips;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            hs.bytes(&cmd.ClipRect, sizeof cmd.ClipRect);
            hs.word(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
            hs.word((std::uint64_t{cmd.VtxOffset} << 32) | cmd.IdxOffset);
            hs.word(cmd.ElemCount);
            hs.word(reinterpret_cast<std::uintptr_t>(cmd.UserCallback));
            if (cmd.ElemCount) clips = clips.unite({cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w});
        }
        const std::uint64_t shape = hs.h;
        hs.bytes(list->VtxBuffer.Data, vbytes);
        // Where the list really draws: its vertices, within its clip rectangles (a window's
        // background is clipped to the whole screen, though it covers only the window).
        Rect bounds;
        if (list->VtxBuffer.Size > 0) {
            bounds = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
            for (const ImDrawVert& v : list->VtxBuffer) {
                bounds.x0 = std::min(bounds.x0, v.pos.x);
                bounds.y0 = std::min(bounds.y0, v.pos.y);
                bounds.x1 = std::max(bounds.x1, v.pos.x);
                bounds.y1 = std::max(bounds.y1, v.pos.y);
            }
            bounds = {std::max(bounds.x0, clips.x0) - 1, std::max(bounds.y0, clips.y0) - 1,
                      std::min(bounds.x1, clips.x1) + 1, std::min(bounds.y1, clips.y1) + 1};
        }
        ListPrint print{list, hs.h, bounds, shape, {}};
        if (keep_vertices) {
            const auto* v = reinterpret_cast<const unsigned char*>(list->VtxBuffer.Data);
            print.vtx.assign(v, v + vbytes);
        }
        out.push_back(std::move(print));
    }
    return out;
}

namespace {

bool overlap(const Rect& a, const Rect& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// Where the vertices differ, when only vertices changed; else the list's whole area.
Rect changed_area(const ListPrint& a, const ListPrint& b) {
    const Rect whole = a.bounds.unite(b.bounds);
    if (a.shape != b.shape || a.vtx.size() != b.vtx.size() || a.vtx.empty()) return whole;
    const auto* va = reinterpret_cast<const ImDrawVert*>(a.vtx.data());
    const auto* vb = reinterpret_cast<const ImDrawVert*>(b.vtx.data());
    const std::size_t n = a.vtx.size() / sizeof(ImDrawVert);
    Rect area;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::memcmp(&va[i], &vb[i], sizeof(ImDrawVert)) == 0) continue;
        // A changed vertex repaints the triangles it belongs to, so both of its positions and a
        // margin for the neighbours: glyph quads and line segments are small.
        area = area.unite({std::min(va[i].pos.x, vb[i].pos.x) - 24, std::min(va[i].pos.y, vb[i].pos.y) - 24,
                           std::max(va[i].pos.x, vb[i].pos.x) + 24, std::max(va[i].pos.y, vb[i].pos.y) + 24});
    }
    return {std::max(area.x0, whole.x0), std::max(area.y0, whole.y0), std::min(area.x1, whole.x1),
            std::min(area.y1, whole.y1)};
}

}  // namespace

std::vector<Rect> damage(const std::vector<ListPrint>& before, const std::vector<ListPrint>& now, const Rect& full) {
    if (before.size() != now.size()) return {full};
    std::vector<Rect> areas;
    auto add = [&](Rect r) {
        r = {std::max(full.x0, std::floor(r.x0)), std::max(full.y0, std::floor(r.y0)), std::min(full.x1, std::ceil(r.x1)),
             std::min(full.y1, std::ceil(r.y1))};
        if (r.empty()) return;
        // Overlapping areas merge, so no pixel is drawn twice in one frame.
        for (bool merged = true; merged;) {
            merged = false;
            for (auto it = areas.begin(); it != areas.end(); ++it)
                if (overlap(*it, r)) {
                    r = r.unite(*it);
                    areas.erase(it);
                    merged = true;
                    break;
                }
        }
        areas.push_back(r);
    };
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (before[i].list != now[i].list) return {full};
        if (before[i].hash != now[i].hash) add(changed_area(before[i], now[i]));
    }
    return areas;
}

std::vector<Rect> clip_rects(const ImDrawData& data) {
    std::vector<Rect> out;
    for (int i = 0; i < data.CmdListsCount; ++i)
        for (const ImDrawCmd& cmd : data.CmdLists[i]->CmdBuffer)
            out.push_back({cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w});
    return out;
}

void clip_to(ImDrawData& data, const std::vector<Rect>& own, const Rect& a) {
    std::size_t k = 0;
    for (int i = 0; i < data.CmdListsCount; ++i)
        for (ImDrawCmd& cmd : data.CmdLists[i]->CmdBuffer) {
            const Rect& c = own[k++];
            cmd.ClipRect = ImVec4(std::max(c.x0, a.x0), std::max(c.y0, a.y0), std::min(c.x1, a.x1), std::min(c.y1, a.y1));
        }
}

}  // namespace app
