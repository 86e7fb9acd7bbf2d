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

// The boxes around changed triangles: nearby ones joined; for a change of many triangles (a scroll,
// a page of new text) the rows it touches instead; past a few dozen boxes one box for all.
class ChangedBoxes {
public:
    ChangedBoxes(const Rect& whole, std::size_t changes) {
        if (changes > MANY_CHANGES) bands_.emplace(whole);
    }
    void add(const Rect& box) {
        if (box.empty()) return;
        if (bands_) {
            bands_->add(box);
            return;
        }
        add_area(boxes_, box);
        if (boxes_.size() > MAX_BOXES) boxes_ = {united(boxes_)};
    }
    std::vector<Rect> take() {
        if (bands_) boxes_ = bands_->boxes();
        if (boxes_.size() > MAX_BOXES) boxes_ = {united(boxes_)};
        return std::move(boxes_);
    }

private:
    static constexpr std::size_t MAX_BOXES = 32, MANY_CHANGES = 2048;
    static Rect united(const std::vector<Rect>& rs) {
        Rect all;
        for (const Rect& r : rs) all = all.unite(r);
        return all;
    }
    std::optional<RowBands> bands_;
    std::vector<Rect> boxes_;
};

// A pixel more on every side, for the pixels a triangle's edges only touch; never beyond `limit`.
Rect widened_within(Rect box, const Rect& limit) {
    return {std::max(box.x0 - 1, limit.x0), std::max(box.y0 - 1, limit.y0), std::min(box.x1 + 1, limit.x1),
            std::min(box.y1 + 1, limit.y1)};
}

void extend(Rect& box, const ImDrawVert& v) {
    box = {std::min(box.x0, v.pos.x), std::min(box.y0, v.pos.y), std::max(box.x1, v.pos.x), std::max(box.y1, v.pos.y)};
}

constexpr Rect NO_BOX{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};

// Where the vertices differ, when only vertices changed: the triangles that use a changed vertex,
// where they were and where they are now.
std::vector<Rect> changed_vertices(const ListPrint& before, const ListView& a, const ListView& b, const Rect& whole) {
    std::vector<bool> changed(a.vtx_count);
    std::size_t changes = 0;
    for (std::size_t i = 0; i < a.vtx_count; ++i) {
        changed[i] = std::memcmp(&a.vtx[i], &b.vtx[i], sizeof(ImDrawVert)) != 0;
        changes += changed[i];
    }
    ChangedBoxes boxes(whole, changes);
    const auto* idx = reinterpret_cast<const ImDrawIdx*>(before.idx.data());
    const std::size_t idx_count = before.idx.size() / sizeof(ImDrawIdx);
    for (const CmdPrint& cmd : before.cmds) {
        for (std::size_t t = cmd.idx_offset; t + 2 < std::size_t{cmd.idx_offset} + cmd.elem_count && t + 2 < idx_count;
             t += 3) {
            const std::size_t v[3] = {cmd.vtx_offset + std::size_t{idx[t]}, cmd.vtx_offset + std::size_t{idx[t + 1]},
                                      cmd.vtx_offset + std::size_t{idx[t + 2]}};
            if (v[0] >= a.vtx_count || v[1] >= a.vtx_count || v[2] >= a.vtx_count) return {whole};
            if (!changed[v[0]] && !changed[v[1]] && !changed[v[2]]) continue;
            Rect box = NO_BOX;
            for (std::size_t k : v) {
                extend(box, a.vtx[k]);
                extend(box, b.vtx[k]);
            }
            boxes.add(widened_within(box, whole));
        }
    }
    return boxes.take();
}

// One triangle as the renderer draws it: its corners, its command's clip rectangle and texture.
// Where its vertices sit in the buffers does not change a pixel, so triangles are compared by these.
struct Triangle {
    const ImDrawVert* v[3];
    const float* clip;
    std::uintptr_t texture;

    bool operator==(const Triangle& o) const {
        return texture == o.texture && std::memcmp(clip, o.clip, 4 * sizeof(float)) == 0 &&
               std::memcmp(v[0], o.v[0], sizeof(ImDrawVert)) == 0 && std::memcmp(v[1], o.v[1], sizeof(ImDrawVert)) == 0 &&
               std::memcmp(v[2], o.v[2], sizeof(ImDrawVert)) == 0;
    }
    Rect bounds() const {
        Rect box = NO_BOX;
        for (const ImDrawVert* p : v) extend(box, *p);
        // The renderer's scissor keeps it within its clip rectangle.
        return widened_within(box, {clip[0] - 1, clip[1] - 1, clip[2] + 1, clip[3] + 1});
    }
};

// A list's triangles in the order they are drawn; false for a list the renderer would not draw as
// triangles alone (a callback) or whose indices lead outside its vertices.
template <class Cmds>
bool triangles_of(const Cmds& cmds, const ImDrawIdx* idx, std::size_t idx_count, const ImDrawVert* vtx,
                  std::size_t vtx_count, std::vector<Triangle>& out) {
    out.clear();
    for (const auto& cmd : cmds) {
        if (cmd.callback) return false;
        const std::size_t first = cmd.idx_offset, end = first + cmd.elem_count;
        if (end > idx_count || cmd.elem_count % 3) return false;
        for (std::size_t t = first; t < end; t += 3) {
            Triangle tri{{}, cmd.clip, cmd.texture};
            for (int k = 0; k < 3; ++k) {
                const std::size_t i = cmd.vtx_offset + std::size_t{idx[t + static_cast<std::size_t>(k)]};
                if (i >= vtx_count) return false;
                tri.v[k] = &vtx[i];
            }
            out.push_back(tri);
        }
    }
    return true;
}

bool triangles_of(const ListPrint& p, std::vector<Triangle>& out) {
    return triangles_of(p.cmds, reinterpret_cast<const ImDrawIdx*>(p.idx.data()), p.idx.size() / sizeof(ImDrawIdx),
                        reinterpret_cast<const ImDrawVert*>(p.vtx.data()), p.vtx.size() / sizeof(ImDrawVert), out);
}

bool triangles_of(const ImDrawList& l, std::vector<Triangle>& out) {
    // The toolkit's commands under the names a print gives them.
    struct Cmd {
        const float* clip;
        std::uintptr_t texture, callback;
        std::size_t vtx_offset, idx_offset, elem_count;
    };
    std::vector<Cmd> cmds;
    cmds.reserve(static_cast<std::size_t>(l.CmdBuffer.Size));
    for (const ImDrawCmd& c : l.CmdBuffer)
        cmds.push_back({&c.ClipRect.x, reinterpret_cast<std::uintptr_t>(c.TextureId),
                        reinterpret_cast<std::uintptr_t>(c.UserCallback), c.VtxOffset, c.IdxOffset, c.ElemCount});
    return triangles_of(cmds, l.IdxBuffer.Data, static_cast<std::size_t>(l.IdxBuffer.Size), l.VtxBuffer.Data,
                        static_cast<std::size_t>(l.VtxBuffer.Size), out);
}

std::uint64_t hash_of(const Triangle& t) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ t.texture;
    auto mix = [&h](const void* p, std::size_t n) {
        for (std::size_t i = 0; i + 4 <= n; i += 4) {
            std::uint32_t w;
            std::memcpy(&w, static_cast<const unsigned char*>(p) + i, 4);
            h = (h ^ w) * 0x100000001b3ull;
        }
    };
    mix(t.clip, 4 * sizeof(float));
    for (const ImDrawVert* v : t.v) mix(v, sizeof(ImDrawVert));
    return h ^ (h >> 29);
}

// Marks the triangles of `a` and `b` that are drawn alike, in the same order, in both: a common
// subsequence, the longest one through the triangles that appear in both (the k-th copy of a
// triangle in one paired with its k-th copy in the other). Any common subsequence will do for
// correctness: a pixel that no unmarked triangle touches is covered by the same triangles, in
// the same order, in both frames.
void mark_common(const Triangle* a, std::size_t na, const Triangle* b, std::size_t nb, std::vector<bool>& kept_a,
                 std::vector<bool>& kept_b) {
    kept_a.assign(na, false);
    kept_b.assign(nb, false);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted(na);
    for (std::size_t i = 0; i < na; ++i) sorted[i] = {hash_of(a[i]), static_cast<std::uint32_t>(i)};
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> taken(na, 0);  // at each run of equal hashes: how many of it are paired
    // The pairs in `b`'s order: (index in a, index in b).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::size_t j = 0; j < nb; ++j) {
        const std::uint64_t h = hash_of(b[j]);
        auto run = std::lower_bound(sorted.begin(), sorted.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0});
        const auto g = static_cast<std::size_t>(run - sorted.begin());
        if (g >= na || g + taken[g] >= na || sorted[g + taken[g]].first != h) continue;
        const std::uint32_t i = sorted[g + taken[g]].second;
        if (!(a[i] == b[j])) continue;  // two triangles of one hash: left unpaired, so drawn again
        ++taken[g];
        pairs.push_back({i, static_cast<std::uint32_t>(j)});
    }
    // The longest run of pairs rising in `a` too (patience sorting).
    std::vector<std::size_t> tails, parent(pairs.size(), SIZE_MAX);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].first,
                                   [&](std::size_t t, std::uint32_t i) { return pairs[t].first < i; });
        if (at != tails.begin()) parent[k] = *(at - 1);
        if (at == tails.end()) tails.push_back(k);
        else *at = k;
    }
    for (std::size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = parent[k]) {
        kept_a[pairs[k].first] = true;
        kept_b[pairs[k].second] = true;
    }
}

// Where the triangles differ, when the list's structure changed (a chart that gained a point, a
// label that gained a glyph: every vertex after it moved along the buffer): the triangles drawn
// before and after the same are skipped, and of the rest those that both frames draw alike and in
// the same order; the others are the change, where they were and where they are now.
std::vector<Rect> changed_triangles(const ListPrint& before, const ImDrawList& now, const Rect& whole) {
    std::vector<Triangle> ta, tb;
    if (!triangles_of(before, ta) || !triangles_of(now, tb)) return {whole};
    std::size_t head = 0;
    while (head < ta.size() && head < tb.size() && ta[head] == tb[head]) ++head;
    std::size_t tail = 0;
    while (tail < ta.size() - head && tail < tb.size() - head && ta[ta.size() - 1 - tail] == tb[tb.size() - 1 - tail])
        ++tail;
    const Triangle* a = ta.data() + head;
    const Triangle* b = tb.data() + head;
    const std::size_t na = ta.size() - head - tail, nb = tb.size() - head - tail;
    // Pairing costs a sort of what is left: past this many triangles, all of them are the change.
    constexpr std::size_t MAX_PAIRED = std::size_t{1} << 16;
    std::vector<bool> kept_a, kept_b;
    if (na + nb <= MAX_PAIRED) mark_common(a, na, b, nb, kept_a, kept_b);
    else {
        kept_a.assign(na, false);
        kept_b.assign(nb, false);
    }
    const auto changes = static_cast<std::size_t>(std::count(kept_a.begin(), kept_a.end(), false) +
                                                  std::count(kept_b.begin(), kept_b.end(), false));
    // Counted as the vertex comparison counts: three corners a triangle.
    ChangedBoxes boxes(whole, 3 * changes);
    for (std::size_t i = 0; i < na; ++i)
        if (!kept_a[i]) boxes.add(a[i].bounds());
    for (std::size_t j = 0; j < nb; ++j)
        if (!kept_b[j]) boxes.add(b[j].bounds());
    return boxes.take();
}

std::vector<Rect> changed_areas(const ListPrint& before, const ImDrawList& now) {
    const ListView a(before), b(now);
    const Rect whole = a.bounds().unite(b.bounds());
    if (same_cmds(before, now) && same_bytes(before.idx, now.IdxBuffer) && a.vtx_count == b.vtx_count &&
        a.vtx_count > 0)
        return changed_vertices(before, a, b, whole);
    return changed_triangles(before, now, whole);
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
