#include "app/damage.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstring>
#include <optional>

namespace app {
Rect Rect::unite(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

namespace {

CmdPrint print_of(const ImDrawCmd& cmd) {
    return {{cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w},
            reinterpret_cast<std::uintptr_t>(cmd.TextureId),
            cmd.VtxOffset,
            cmd.IdxOffset,
            cmd.ElemCount,
            reinterpret_cast<std::uintptr_t>(cmd.UserCallback)};
}

template <class T>
bool same_bytes(const std::vector<unsigned char>& kept, const ImVector<T>& now) {
    const std::size_t n = static_cast<std::size_t>(now.Size) * sizeof(T);
    return kept.size() == n && (n == 0 || std::memcmp(kept.data(), now.Data, n) == 0);
}

bool same_cmds(const ListPrint& p, const ImDrawList& l) {
    if (p.cmds.size() != static_cast<std::size_t>(l.CmdBuffer.Size)) return false;
    for (std::size_t c = 0; c < p.cmds.size(); ++c)
        if (!(p.cmds[c] == print_of(l.CmdBuffer[static_cast<int>(c)]))) return false;
    return true;
}

}  // namespace

bool unchanged(const std::vector<ListPrint>& prints, const ImDrawData& now) {
    if (prints.size() != static_cast<std::size_t>(now.CmdListsCount)) return false;
    for (std::size_t i = 0; i < prints.size(); ++i) {
        const ListPrint& p = prints[i];
        const ImDrawList* list = now.CmdLists[i];
        if (p.list != list || !same_cmds(p, *list) || !same_bytes(p.idx, list->IdxBuffer) ||
            !same_bytes(p.vtx, list->VtxBuffer))
            return false;
    }
    return true;
}

void fingerprint(const ImDrawData& data, std::vector<ListPrint>& out) {
    out.resize(static_cast<std::size_t>(data.CmdListsCount));
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList* list = data.CmdLists[i];
        ListPrint& print = out[static_cast<std::size_t>(i)];
        print.list = list;
        print.cmds.clear();
        print.clips = {};
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            print.cmds.push_back(print_of(cmd));
            if (cmd.ElemCount)
                print.clips = print.clips.unite({cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w});
        }
        const auto* idx = reinterpret_cast<const unsigned char*>(list->IdxBuffer.Data);
        print.idx.assign(idx, idx + static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        const auto* vtx = reinterpret_cast<const unsigned char*>(list->VtxBuffer.Data);
        print.vtx.assign(vtx, vtx + static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    }
}

std::vector<ListPrint> fingerprint(const ImDrawData& data) {
    std::vector<ListPrint> out;
    fingerprint(data, out);
    return out;
}

namespace {

bool overlap(const Rect& a, const Rect& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// The box around the vertices, a pixel wider on every side for antialiasing fringes.
Rect vertex_bounds(const ImDrawVert* v, std::size_t n) {
    if (n == 0) return {};
    Rect b{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (std::size_t i = 0; i < n; ++i) {
        b.x0 = std::min(b.x0, v[i].pos.x);
        b.y0 = std::min(b.y0, v[i].pos.y);
        b.x1 = std::max(b.x1, v[i].pos.x);
        b.y1 = std::max(b.y1, v[i].pos.y);
    }
    return {b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1};
}

// One draw list as the comparison sees it, whether kept in a print or in the frame itself.
struct ListView {
    const ImDrawVert* vtx;
    std::size_t vtx_count;
    Rect clips;

    explicit ListView(const ListPrint& p)
        : vtx(reinterpret_cast<const ImDrawVert*>(p.vtx.data())), vtx_count(p.vtx.size() / sizeof(ImDrawVert)),
          clips(p.clips) {}
    explicit ListView(const ImDrawList& l)
        : vtx(l.VtxBuffer.Data), vtx_count(static_cast<std::size_t>(l.VtxBuffer.Size)) {
        for (const ImDrawCmd& cmd : l.CmdBuffer)
            if (cmd.ElemCount) clips = clips.unite({cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w});
    }

    // Where the list really draws: its vertices, within its clip rectangles (a window's background
    // is clipped to the whole screen, though it covers only the window).
    Rect bounds() const {
        const Rect b = vertex_bounds(vtx, vtx_count);
        if (b.empty()) return b;
        return {std::max(b.x0, clips.x0 - 1), std::max(b.y0, clips.y0 - 1), std::min(b.x1, clips.x1 + 1),
                std::min(b.y1, clips.y1 + 1)};
    }
};

float pixels_in(const Rect& r) { return r.empty() ? 0 : (r.x1 - r.x0) * (r.y1 - r.y0); }

// Every area is a render pass of its own, which costs about as much as drawing this many pixels:
// areas that overlap, or lie so close that the pixels between them cost less, are drawn as one.
constexpr float PASS_PIXELS = 8000;
bool draw_as_one(const Rect& a, const Rect& b) {
    return overlap(a, b) || pixels_in(a.unite(b)) - pixels_in(a) - pixels_in(b) < PASS_PIXELS;
}

// Adds an area to a set, merged with those it is drawn as one with.
void add_area(std::vector<Rect>& areas, Rect r) {
    if (r.empty()) return;
    for (bool merged = true; merged;) {
        merged = false;
        for (auto it = areas.begin(); it != areas.end(); ++it)
            if (draw_as_one(*it, r)) {
                r = r.unite(*it);
                areas.erase(it);
                merged = true;
                break;
            }
    }
    areas.push_back(r);
}

// A change of many triangles (a scroll, charts that moved on by a sample) as the rows it touches,
// each with how far it reaches left and right. Each run of touched rows becomes a box: charts one
// above the other are drawn as a box each, not as one box over them and all between them.
class RowBands {
public:
    explicit RowBands(const Rect& whole)
        : y0_(std::floor(whole.y0)), rows_(static_cast<std::size_t>(std::max(0.0f, std::ceil(whole.y1) - std::floor(whole.y0)))),
          left_(rows_, FLT_MAX), right_(rows_, -FLT_MAX) {}
    void add(const Rect& r) {
        if (r.empty() || rows_ == 0) return;
        const auto first = static_cast<std::size_t>(std::clamp(std::floor(r.y0) - y0_, 0.0f, static_cast<float>(rows_ - 1)));
        const auto last = static_cast<std::size_t>(std::clamp(std::ceil(r.y1) - y0_, 1.0f, static_cast<float>(rows_)));
        for (std::size_t y = first; y < last; ++y) {
            left_[y] = std::min(left_[y], r.x0);
            right_[y] = std::max(right_[y], r.x1);
        }
    }
    std::vector<Rect> boxes() const {
        std::vector<Rect> out;
        for (std::size_t y = 0; y < rows_;) {
            if (left_[y] > right_[y]) {
                ++y;
                continue;
            }
            Rect run{left_[y], y0_ + static_cast<float>(y), right_[y], y0_ + static_cast<float>(y + 1)};
            for (++y; y < rows_ && left_[y] <= right_[y]; ++y)
                run = run.unite({left_[y], y0_ + static_cast<float>(y), right_[y], y0_ + static_cast<float>(y + 1)});
            add_area(out, run);
        }
        return out;
    }

private:
    float y0_;
    std::size_t rows_;
    std::vector<float> left_, right_;
};

// Where the vertices differ, when only vertices changed: the triangles that use a changed vertex,
// where they were and where they are now. Else the list's whole area.
std::vector<Rect> changed_areas(const ListPrint& before, const ImDrawList& now) {
    const ListView a(before), b(now);
    const Rect whole = a.bounds().unite(b.bounds());
    if (!same_cmds(before, now) || !same_bytes(before.idx, now.IdxBuffer) || a.vtx_count != b.vtx_count ||
        a.vtx_count == 0)
        return {whole};
    std::vector<bool> changed(a.vtx_count);
    std::size_t changes = 0;
    for (std::size_t i = 0; i < a.vtx_count; ++i) {
        changed[i] = std::memcmp(&a.vtx[i], &b.vtx[i], sizeof(ImDrawVert)) != 0;
        changes += changed[i];
    }
    // Boxes around the changed triangles, nearby ones joined; for a change this size (a scroll, a
    // page of new text) the rows it touches instead, and past a few dozen boxes one box for all.
    constexpr std::size_t MAX_BOXES = 32, MANY_CHANGES = 2048;
    const bool many = changes > MANY_CHANGES;
    std::optional<RowBands> bands;
    if (many) bands.emplace(whole);
    const auto* idx = reinterpret_cast<const ImDrawIdx*>(before.idx.data());
    const std::size_t idx_count = before.idx.size() / sizeof(ImDrawIdx);
    std::vector<Rect> boxes;
    for (const CmdPrint& cmd : before.cmds) {
        for (std::size_t t = cmd.idx_offset; t + 2 < std::size_t{cmd.idx_offset} + cmd.elem_count && t + 2 < idx_count;
             t += 3) {
            const std::size_t v[3] = {cmd.vtx_offset + std::size_t{idx[t]}, cmd.vtx_offset + std::size_t{idx[t + 1]},
                                      cmd.vtx_offset + std::size_t{idx[t + 2]}};
            if (v[0] >= a.vtx_count || v[1] >= a.vtx_count || v[2] >= a.vtx_count) return {whole};
            if (!changed[v[0]] && !changed[v[1]] && !changed[v[2]]) continue;
            Rect box{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
            for (std::size_t k : v)
                for (const ImDrawVert* p : {&a.vtx[k], &b.vtx[k]})
                    box = {std::min(box.x0, p->pos.x), std::min(box.y0, p->pos.y), std::max(box.x1, p->pos.x),
                           std::max(box.y1, p->pos.y)};
            // A pixel more on every side, for the pixels the triangle's edges only touch.
            box = {std::max(box.x0 - 1, whole.x0), std::max(box.y0 - 1, whole.y0), std::min(box.x1 + 1, whole.x1),
                   std::min(box.y1 + 1, whole.y1)};
            if (bands) {
                bands->add(box);
                continue;
            }
            add_area(boxes, box);
            if (boxes.size() > MAX_BOXES) {
                Rect all;
                for (const Rect& r : boxes) all = all.unite(r);
                boxes = {all};
            }
        }
    }
    if (bands) {
        boxes = bands->boxes();
        if (boxes.size() > MAX_BOXES) {
            Rect all;
            for (const Rect& r : boxes) all = all.unite(r);
            boxes = {all};
        }
    }
    return boxes;
}

}  // namespace

std::vector<Rect> damage(const std::vector<ListPrint>& before, const ImDrawData& now, const Rect& full) {
    if (before.size() != static_cast<std::size_t>(now.CmdListsCount)) return {full};
    std::vector<Rect> areas;
    auto add = [&](Rect r) {
        // Whole pixels: an area is a scissor rectangle. Overlapping areas merge, so no pixel is
        // drawn twice in one frame; so do close ones.
        add_area(areas, {std::max(full.x0, std::floor(r.x0)), std::max(full.y0, std::floor(r.y0)),
                         std::min(full.x1, std::ceil(r.x1)), std::min(full.y1, std::ceil(r.y1))});
    };
    for (std::size_t i = 0; i < before.size(); ++i) {
        const ListPrint& a = before[i];
        const ImDrawList& b = *now.CmdLists[i];
        if (a.list != &b) return {full};
        if (!same_bytes(a.vtx, b.VtxBuffer) || !same_bytes(a.idx, b.IdxBuffer) || !same_cmds(a, b))
            for (const Rect& r : changed_areas(a, b)) add(r);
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

std::vector<ImDrawList*> clip_to(ImDrawData& data, const std::vector<Rect>& own, const Rect& a) {
    std::vector<ImDrawList*> drawing;
    std::size_t k = 0;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        ImDrawList* list = data.CmdLists[i];
        bool clipped_in = false;
        for (ImDrawCmd& cmd : list->CmdBuffer) {
            const Rect& c = own[k++];
            cmd.ClipRect = ImVec4(std::max(c.x0, a.x0), std::max(c.y0, a.y0), std::min(c.x1, a.x1), std::min(c.y1, a.y1));
            clipped_in = clipped_in || (cmd.ElemCount > 0 && cmd.ClipRect.z > cmd.ClipRect.x && cmd.ClipRect.w > cmd.ClipRect.y);
        }
        // A window's background is clipped to the whole screen, so its vertices tell where it is.
        if (clipped_in && overlap(vertex_bounds(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size)), a))
            drawing.push_back(list);
    }
    return drawing;
}

}  // namespace app
