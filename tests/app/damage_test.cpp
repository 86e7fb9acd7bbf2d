// Locating what a frame changed, on real toolkit frames (no renderer needed).
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/damage.hpp"
#include "app/imgui_ui.hpp"
#include "machines/registry.hpp"
#include "theme/theme.hpp"

namespace {

// Draws real ImGui frames without a renderer and checks which areas app::damage reports between
// two of them. frame() runs one whole frame and returns the fingerprints of its draw lists; the
// newer frame is then read through ImGui::GetDrawData(), which the next frame overwrites, so what
// is needed of an older frame has to be taken before drawing again. Most tests draw their starting
// state twice and keep the second frame's prints, then draw the changed state. PageDamage adds a
// second opinion: it marks the pixels each frame's triangles cover and requires every pixel whose
// mark differs to lie in a reported area.
class Damage : public ::testing::Test {
protected:
    // The context comes first, since the fonts, the style and the IO settings all live in it.
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // With no settings file, window positions saved by an earlier run cannot alter the layout.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        theme::setup_emoji_fonts();
        theme::apply();
        unsigned char* px;
        int w, h;
        // Asking for the pixels builds the font atlas. A renderer backend would normally cause
        // that; without it NewFrame stops on an atlas that was not built. The pixels and sizes are
        // not used.
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    // Each test gets a new context, so window sizes, focus and scroll positions do not carry over.
    void TearDown() override { ImGui::DestroyContext(); }

    std::vector<app::ListPrint> frame(const std::function<void()>& body) {
        // ImGui wants a positive time step on later frames, and a fixed one keeps time-dependent
        // drawing repeatable.
        ImGui::GetIO().DeltaTime = 0.5f;
        ImGui::NewFrame();
        // Position and size apply to the next Begin only, so they are set in every frame. The
        // window then fills the display, and its local coordinates equal screen coordinates.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
        // The prints are returned by value, while the draw data stays with ImGui until the next
        // frame.
        return app::fingerprint(*ImGui::GetDrawData());
    }
    // The whole display, which is also the answer expected when a change cannot be narrowed down.
    app::Rect full{0, 0, 800, 600};
};

TEST_F(Damage, UnchangedFrameNeedsNoRendering) {
    auto body = [] { ImGui::TextUnformatted("RAM 42%"); };
    auto a = frame(body);
    frame(body);
    EXPECT_TRUE(app::damage(a, *ImGui::GetDrawData(), full).empty());
    EXPECT_TRUE(app::unchanged(a, *ImGui::GetDrawData()));
    // The number of glyphs is the same as in "RAM 42%", so comparing counts alone would miss this
    // change. The comparison is still with the first frame's prints, not with the frame just
    // before.
    frame([] { ImGui::TextUnformatted("RAM 43%"); });
    EXPECT_FALSE(app::unchanged(a, *ImGui::GetDrawData())) << "one digit differs";
    frame([] { ImGui::TextUnformatted("RAM 42%!"); });
    EXPECT_FALSE(app::unchanged(a, *ImGui::GetDrawData())) << "one more glyph";
    EXPECT_FALSE(app::unchanged({}, *ImGui::GetDrawData())) << "nothing recorded yet";
}

TEST_F(Damage, ChangedDigitsRedrawOnlyAroundThem) {
    // Returns a body for frame(). The pointer is captured by value and refers to a string literal,
    // so it stays valid when the body runs later.
    auto draw = [](const char* value) {
        return [value] {
            for (int i = 0; i < 20; ++i) ImGui::TextUnformatted("a line that stays the same");
            ImGui::TextUnformatted(value);
        };
    };
    // A window's first frame can differ from the following ones, because ImGui lays out partly
    // from sizes measured the frame before. Drawing the state twice gives prints of a settled
    // frame.
    frame(draw("9.1 GB / 23.5 GB"));
    auto a = frame(draw("9.1 GB / 23.5 GB"));
    frame(draw("9.2 GB / 23.5 GB"));
    auto areas = app::damage(a, *ImGui::GetDrawData(), full);
    ASSERT_EQ(areas.size(), 1u);
    // Twenty unchanged lines precede the value, so an area starting below y 300 leaves them out.
    EXPECT_GT(areas[0].y0, 300) << "the lines above are not redrawn";
    EXPECT_LT(areas[0].x1 - areas[0].x0, 120);
    EXPECT_LT(areas[0].y1 - areas[0].y0, 80);
}

// Ten machine rows whose sparklines each gain a point, as stopped machines' do together.
void sparkline_rows(int points) {
    // Shapes added straight to the draw list use screen coordinates and do not move the layout
    // cursor.
    ImDrawList* d = ImGui::GetWindowDrawList();
    for (int row = 0; row < 10; ++row) {
        ImGui::TextUnformatted("m0 a machine name");
        // The line has 56 points whatever the argument is, so a new sample moves a vertex instead
        // of adding one. Going from 20 to 21 points lifts column 20 by 20 % 5 + 1 = 1 px: in row
        // 0, the point at x 320 goes from y 30 to y 29.
        std::vector<ImVec2> pts;
        // One point per column, as the list draws them: the columns past the newest sample repeat it.
        for (int i = 0; i < 56; ++i)
            pts.push_back(ImVec2(300.0f + static_cast<float>(i), 40.0f * static_cast<float>(row) + 30.0f - (i < points ? static_cast<float>(i % 5 + 1) : 0.0f)));
        d->AddPolyline(pts.data(), static_cast<int>(pts.size()), IM_COL32(0, 230, 100, 255), 0, 1.0f);
        // The polyline took no room in the layout, so this spacer separates the names. The lines
        // keep their own distance of 40 px through their coordinates.
        ImGui::Dummy(ImVec2(10, 22));
    }
}

TEST_F(Damage, AreasHugTheChangedTrianglesAndNearbyOnesAreDrawnAsOne) {
    frame([] { sparkline_rows(20); });
    auto a = frame([] { sparkline_rows(20); });
    frame([] { sparkline_rows(21); });
    auto areas = app::damage(a, *ImGui::GetDrawData(), full);
    ASSERT_EQ(areas.size(), 1u) << "ten small changes 40 px apart: one pass is cheaper than ten";
    EXPECT_LT(areas[0].x1 - areas[0].x0, 12) << "only around the lines' new ends, not the names beside them";
    // The changed points run from y 30 in row 0 to y 390 in row 9, so one area over all of them is
    // about 360 px high.
    EXPECT_GT(areas[0].y1 - areas[0].y0, 300);

    // The same text near two opposite corners, so one changed digit gives two small changes with
    // almost the whole window between them.
    auto corners = [](const char* value) {
        return [value] {
            ImGui::TextUnformatted(value);
            ImGui::SetCursorPos(ImVec2(700, 560));
            ImGui::TextUnformatted(value);
        };
    };
    frame(corners("41%"));
    auto b = frame(corners("41%"));
    frame(corners("42%"));
    auto apart = app::damage(b, *ImGui::GetDrawData(), full);
    ASSERT_EQ(apart.size(), 2u) << "far apart: two small passes";
    // The limit is on the surface of each area in square pixels, and it holds whichever order the
    // areas come in.
    for (const auto& r : apart) EXPECT_LT((r.x1 - r.x0) * (r.y1 - r.y0), 2000) << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
}

// Two charts one above the other that both move on by a sample, as the Performance page's do:
// thousands of vertices change, and each chart is still drawn again on its own, not the space
// between them too.
void two_charts(int shift) {
    ImDrawList* d = ImGui::GetWindowDrawList();
    // Each column's top edge lies between top + 40 and top + 70 and its bottom at top + 100. The
    // changes therefore fall in y 80 to 140 and y 440 to 500, with 300 px between them that need
    // no drawing.
    for (float top : {40.0f, 400.0f})
        for (int i = 0; i < 700; ++i) {
            const float x = 50.0f + static_cast<float>(i);
            // A shift of 1 moves every column's top edge: column 0 goes from step 0 to step 1, 5
            // px down, and column 6 from step 6 back to step 0, 30 px up.
            const float y = top + 40.0f + static_cast<float>((i + shift) % 7) * 5.0f;
            d->AddQuadFilled(ImVec2(x, y), ImVec2(x + 1, y), ImVec2(x + 1, top + 100), ImVec2(x, top + 100),
                             IM_COL32(0, 230, 100, 48));
        }
}

TEST_F(Damage, ManyChangedVerticesAreDrawnChartByChart) {
    frame([] { two_charts(0); });
    auto a = frame([] { two_charts(0); });
    frame([] { two_charts(1); });
    auto areas = app::damage(a, *ImGui::GetDrawData(), full);
    ASSERT_EQ(areas.size(), 2u);
    for (const auto& r : areas) {
        // The changing part of a chart is 60 px high, so this leaves about 10 px for margins. An
        // area joining both charts would be over 400 px high.
        EXPECT_LE(r.y1 - r.y0, 70) << r.y0;
        // The 700 columns all change, so an area much narrower than 700 px would miss some.
        EXPECT_GE(r.x1 - r.x0, 690) << r.y0;
    }
}

TEST_F(Damage, ANewWindowRedrawsEverything) {
    // These prints hold one draw list, while the frames below have two.
    auto a = frame([] { ImGui::TextUnformatted("x"); });
    auto with_window = [] {
        ImGui::TextUnformatted("x");
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::Begin("Create New VM");
        ImGui::TextUnformatted("form");
        ImGui::End();
    };
    frame(with_window);  // the toolkit sizes a new window before it first shows it
    frame(with_window);
    auto areas = app::damage(a, *ImGui::GetDrawData(), full);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0], full);
}

TEST_F(Damage, ClippingKeepsCommandsInsideTheAreaAndOnlyTheListsThatDrawThere) {
    auto two_windows = [] {
        // The background window fills the display, and the second one covers x 500 to 700 and y
        // 300 to 400 on top of it.
        ImGui::TextUnformatted("x");
        ImGui::SetNextWindowPos(ImVec2(500, 300));
        ImGui::SetNextWindowSize(ImVec2(200, 100));
        ImGui::Begin("Create New VM");
        ImGui::TextUnformatted("form");
        ImGui::End();
    };
    frame(two_windows);
    frame(two_windows);
    ImDrawData* data = ImGui::GetDrawData();
    ASSERT_EQ(data->CmdListsCount, 2);
    // clip_to narrows the clip rectangles inside the draw data itself. The original ones are saved
    // first and handed to every call, so the second and third areas are not cut by the first.
    auto own = app::clip_rects(*data);
    auto lists = app::clip_to(*data, own, {10, 10, 20, 20});
    // Every command of both lists is checked, including the list that the result leaves out.
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawCmd& c : data->CmdLists[i]->CmdBuffer) {
            EXPECT_GE(c.ClipRect.x, 10);
            EXPECT_LE(c.ClipRect.z, 20);
        }
    EXPECT_EQ(lists, std::vector<ImDrawList*>{data->CmdLists[0]}) << "the window far away is left out";
    // This area lies inside the second window, but the background window reaches under it as well.
    lists = app::clip_to(*data, own, {550, 320, 560, 330});
    EXPECT_EQ(lists.size(), 2u) << "the window over the background: both draw there";
    // Outside the 800 by 600 display no list has anything to draw.
    lists = app::clip_to(*data, own, {2000, 2000, 2010, 2010});
    EXPECT_TRUE(lists.empty());
}

// --- lists whose structure changed ---

// Every pixel a frame's triangles cover (its centre inside the triangle and its clip rectangle,
// edges included) marked with the ordered triangles over it: a pixel whose mark differs between
// two frames may be drawn differently, and must be in the damage.
std::vector<std::uint64_t> coverage(const ImDrawData& data, int w, int h) {
    // One mark per pixel, row by row, starting at 0 for a pixel that no triangle covers.
    std::vector<std::uint64_t> mark(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            // The texture and the clip rectangle go into each triangle's value, so a change in
            // either shows even when the vertices stay equal.
            std::uint64_t state = reinterpret_cast<std::uintptr_t>(cmd.TextureId);
            for (float c : {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}) {
                std::uint32_t bits;
                // Copies the float's bits, because reading them through a cast pointer would break
                // the aliasing rules.
                std::memcpy(&bits, &c, 4);
                state = (state ^ bits) * 0x100000001b3ull;
            }
            // A command's elements are indices, three to a triangle, starting at its own offset in
            // the list's index buffer.
            for (unsigned t = cmd.IdxOffset; t < cmd.IdxOffset + cmd.ElemCount; t += 3) {
                const ImDrawVert* v[3];
                std::uint64_t tri = state;
                for (int k = 0; k < 3; ++k) {
                    // Indices count from the command's vertex offset, so it is added before
                    // looking up the vertex.
                    v[k] = &list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[static_cast<int>(t) + k])];
                    // All bytes of the vertex count: position, texture coordinates and colour. A
                    // triangle that only changes colour thus gets another value.
                    for (std::size_t b = 0; b < sizeof(ImDrawVert); ++b)
                        tri = (tri ^ reinterpret_cast<const unsigned char*>(v[k])[b]) * 0x100000001b3ull;
                }
                // The triangle's bounding box, cut to the clip rectangle and the frame, limits the
                // pixels to try. If nothing is left, the loops below find no pixel to mark.
                const float x0 = std::max({std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), cmd.ClipRect.x, 0.0f});
                const float y0 = std::max({std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}), cmd.ClipRect.y, 0.0f});
                const float x1 = std::min({std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), cmd.ClipRect.z, float(w)});
                const float y1 = std::min({std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}), cmd.ClipRect.w, float(h)});
                // The sign tells on which side of the line from a to b the point lies, and 0 means
                // on the line.
                auto edge = [](const ImVec2& a, const ImVec2& b, float x, float y) {
                    return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
                };
                // The range is a little generous, and the exact tests below decide. With x from
                // 10.2 to 12.4 it tries columns 9 to 12; column 9 has its centre at 9.5 and is
                // rejected.
                for (int y = static_cast<int>(std::floor(y0 - 0.5f)); y < std::ceil(y1); ++y)
                    for (int x = static_cast<int>(std::floor(x0 - 0.5f)); x < std::ceil(x1); ++x) {
                        // A box starting at 0 gives a first column or row of -1, which must not
                        // reach the array.
                        if (x < 0 || y < 0 || x >= w || y >= h) continue;
                        const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
                        if (px < cmd.ClipRect.x || px > cmd.ClipRect.z || py < cmd.ClipRect.y || py > cmd.ClipRect.w)
                            continue;
                        const float e0 = edge(v[0]->pos, v[1]->pos, px, py), e1 = edge(v[1]->pos, v[2]->pos, px, py),
                                    e2 = edge(v[2]->pos, v[0]->pos, px, py);
                        // Triangles may wind either way, so all three signs must agree in one
                        // direction. A centre exactly on an edge counts, so it can belong to both
                        // triangles that share the edge.
                        if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0)) {
                            auto& m = mark[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
                            // Multiplying after each triangle makes the order matter: A under B
                            // leaves another mark than B under A, as blending would. The unsigned
                            // product simply wraps.
                            m = (m ^ tri) * 0x9e3779b97f4a7c15ull;
                        }
                    }
            }
        }
    }
    return mark;
}

// What a page like the Performance tab draws: cards with a title and a figure on the right, each
// around an inset chart, and a line of text under them.
struct PageState {
    // Tests change a few fields and compare with an untouched state, so these defaults are the
    // usual starting page.
    int cpu_points = 20, memory_points = 20, ram_points = 20;
    const char* used = "9% used";
    float shift = 0;  // moves every sample's value, as a full history does when it moves on
    bool note = false;  // a line under everything, which nothing else moves for
};

std::vector<float> series(int n, float shift) {
    std::vector<float> v;
    // Values stay between 15 and 65, well under the 100 given to the chart. A shift of 1 gives
    // sample i the value sample i + 1 had before, and n = 0 gives an empty series.
    for (int i = 0; i < n; ++i) v.push_back(40.0f + 25.0f * std::sin(0.7f * (static_cast<float>(i) + shift)));
    return v;
}

// Filled in while drawing, so the tests compare areas with where things really were instead of
// fixed coordinates.
struct ChartBoxes {
    app::Rect cpu, memory, ram, used_label;
};

ChartBoxes performance_like(const PageState& s) {
    constexpr app::FrameStyle CARD{theme::BG_CARD, theme::BG_RAISED, 10, 12, 12, true};
    constexpr app::FrameStyle INSET{theme::BG_DEEP, theme::BORDER, 8, 8, 8, true};
    // Reports the item ImGui handled last, so it must be called right after the item it is meant
    // to measure.
    auto last = [] { return app::Rect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y}; };
    app::ImguiUi imgui;
    app::Ui& ui = imgui;  // the defaults are the interface's
    ChartBoxes boxes;
    // Draws one card and stores its chart's rectangle. The label's rectangle is stored only when a
    // pointer is given, here for Host RAM alone.
    auto card = [&](const char* id, const char* title, const char* right, int points, app::Rect& chart, app::Rect* label) {
        ui.begin_frame(id, CARD);
        ui.text(title, {.color = theme::TEXT});
        ui.same_line();
        ui.text("a subtitle that says what the chart shows", {.color = theme::MUTED});
        ui.align_right(ui.text_width(right));
        ui.text(right, {.color = theme::MUTED});
        if (label) *label = last();
        ui.gap(6);
        // The suffix gives the inset an id different from its card's, and each card's id differs
        // too.
        ui.begin_frame(std::string(id) + "_chart", INSET);
        ui.chart(series(points, s.shift), 100, theme::ACCENT, 90);
        chart = last();
        ui.end_frame();
        ui.end_frame();
        ui.gap(10);
    };
    card("cpu", "CPU", "scale 0–100%", s.cpu_points, boxes.cpu, nullptr);
    card("memory", "Memory", "scale 0–64 MB", s.memory_points, boxes.memory, nullptr);
    card("ram", "Host RAM", s.used, s.ram_points, boxes.ram, &boxes.used_label);
    ui.text("Rolling 60-second window, sampled once per second.", {.color = theme::MUTED});
    if (s.note) ui.text("Waiting for the first sample — one arrives every second.", {.color = theme::MUTED});
    return boxes;
}

// Shared edges count as inside, so a rectangle is inside itself.
bool inside(const app::Rect& inner, const app::Rect& outer) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}
// Allows for smoothed edges that reach past an item: 10,10 20,20 grown by 3 becomes 7,7 23,23.
app::Rect grown(const app::Rect& r, float by) { return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by}; }
std::string text_of(const app::Rect& r) {
    return std::to_string(r.x0) + "," + std::to_string(r.y0) + " " + std::to_string(r.x1) + "," + std::to_string(r.y1);
}

// The damage between two states of the page, checked to cover every pixel whose triangles changed.
class PageDamage : public Damage {
protected:
    // Leaves the positions of state a in boxes, for the caller to compare with the returned areas.
    // Its checks do not stop the test, so a caller still gets the areas after a failure.
    std::vector<app::Rect> between(const PageState& a, const PageState& b) {
        frame([&] { performance_like(a); });
        auto prints = frame([&] { boxes = performance_like(a); });
        // Taken before the next frame is drawn, because that frame replaces the draw data.
        const auto before = coverage(*ImGui::GetDrawData(), 800, 600);
        frame([&] { performance_like(b); });
        // Both states must have the same number of lists; with a different number, redrawing
        // everything would cover all changes and prove nothing.
        EXPECT_EQ(prints.size(), static_cast<std::size_t>(ImGui::GetDrawData()->CmdListsCount));
        auto areas = app::damage(prints, *ImGui::GetDrawData(), full);
        const auto after = coverage(*ImGui::GetDrawData(), 800, 600);
        std::size_t changed = 0, missed = 0;
        for (int y = 0; y < 600; ++y)
            for (int x = 0; x < 800; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x);
                if (before[i] == after[i]) continue;
                ++changed;
                const app::Rect px{float(x), float(y), float(x + 1), float(y + 1)};
                // One area has to hold the pixel's whole square. With no areas at all, none_of is
                // true and every changed pixel counts as missed.
                missed += std::none_of(areas.begin(), areas.end(), [&](const app::Rect& r) { return inside(px, r); });
            }
        // Without a changed pixel the next check would pass whatever damage returned.
        EXPECT_GT(changed, 0u) << "the two states draw differently";
        EXPECT_EQ(missed, 0u) << "pixels whose triangles changed are outside the damage";
        return areas;
    }
    ChartBoxes boxes;
};

TEST_F(PageDamage, AChartThatGainsAPointIsDrawnAgainOnlyAtItsNewEnd) {
    PageState a, b;
    b.cpu_points = 21;
    auto areas = between(a, b);
    ASSERT_EQ(areas.size(), 1u);
    // HISTORY_LEN samples across the chart have one interval fewer between them.
    const float step = (boxes.cpu.x1 - boxes.cpu.x0) / static_cast<float>(machines::HISTORY_LEN - 1);
    EXPECT_TRUE(inside(areas[0], grown(boxes.cpu, 3))) << text_of(areas[0]) << " within " << text_of(boxes.cpu);
    // The new segment, and the end of the line before it whose cap became a joint.
    EXPECT_LT(areas[0].x1 - areas[0].x0, 3 * step + 6) << text_of(areas[0]);
    // The first 20 points have indexes 0 to 19 and the new one is 20, so the area must leave the
    // first 17 intervals alone.
    EXPECT_GT(areas[0].x0, boxes.cpu.x0 + 17 * step);
}

TEST_F(PageDamage, ChartsThatGainAPointTogetherAreDrawnAgainOnlyAtTheirNewEnds) {
    PageState a, b;
    b.cpu_points = b.memory_points = 21;
    auto areas = between(a, b);
    ASSERT_FALSE(areas.empty());
    // Close enough to be one pass (or two): a strip down both charts' new ends, not the cards.
    const float step = (boxes.cpu.x1 - boxes.cpu.x0) / static_cast<float>(machines::HISTORY_LEN - 1);
    for (const auto& r : areas) {
        EXPECT_LT(r.x1 - r.x0, 3 * step + 6) << text_of(r);
        // Together these limits keep the areas between the CPU chart's top and the Memory chart's
        // bottom, so Host RAM below is not drawn again.
        EXPECT_GE(r.y0, boxes.cpu.y0 - 3) << text_of(r);
        EXPECT_LE(r.y1, boxes.memory.y1 + 3) << text_of(r);
    }
}

TEST_F(PageDamage, ALabelThatGainsAGlyphIsDrawnAgainOnlyWhereItIs) {
    PageState a, b;
    // Seven glyphs become eight, so the vertices after the label sit at other places in the list
    // although they draw the same.
    b.used = "10% used";
    auto areas = between(a, b);
    ASSERT_EQ(areas.size(), 1u);
    // Right-aligned: the label grew to the left, over where it was and a glyph more.
    EXPECT_TRUE(inside(areas[0], grown(boxes.used_label, 16))) << text_of(areas[0]) << " around " << text_of(boxes.used_label);
    EXPECT_LT(areas[0].y1 - areas[0].y0, 30);
}

// Cases beside those, each checked to cover every changed pixel.
TEST_F(PageDamage, CoversEveryChangedPixel) {
    struct Step {
        const char* name;
        PageState a, b;
    };
    PageState fewer;
    fewer.ram_points = 3;
    PageState moved;
    // Full charts on both sides: only the values move, not the number of points.
    moved.cpu_points = moved.memory_points = moved.ram_points = static_cast<int>(machines::HISTORY_LEN);
    PageState moved_on = moved;
    moved_on.shift = 1;
    PageState empty;
    empty.cpu_points = 0;
    PageState all_grow;
    all_grow.cpu_points = all_grow.memory_points = all_grow.ram_points = 21;
    all_grow.used = "10% used";
    PageState noted;
    noted.note = true;
    // Several changes are tried in both directions, since a list that shrinks has to cover what is
    // no longer drawn, and one that grows what is new.
    const Step steps[] = {
        {"a line is added at the end", PageState{}, noted},
        {"a line is taken away", noted, PageState{}},
        {"a chart loses most of its points", PageState{}, fewer},
        {"full charts move on by a sample", moved, moved_on},
        {"a chart shows no data yet", PageState{}, empty},
        {"a chart gets its first points", empty, PageState{}},
        {"every chart and the label at once", PageState{}, all_grow},
    };
    // All cases share one ImGui context, which works because between() draws its own starting
    // state twice. The trace names the case in a failure, and the later ones still run.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        between(step.a, step.b);
    }
}

TEST_F(Damage, AListWithACallbackIsDrawnAgainWhole) {
    auto body = [](const char* used) {
        return [used] {
            for (int i = 0; i < 10; ++i) ImGui::TextUnformatted("a line that stays the same");
            // A callback changes what the renderer does for what follows: nothing of it is compared.
            ImGui::GetWindowDrawList()->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
            ImGui::TextUnformatted(used);
        };
    };
    frame(body("9% used"));
    auto a = frame(body("9% used"));
    frame(body("10% used"));
    auto areas = app::damage(a, *ImGui::GetDrawData(), full);
    ASSERT_EQ(areas.size(), 1u);
    // Only the last line changed, yet the area must reach from top to bottom of the window.
    EXPECT_LT(areas[0].y0, 20) << "from the window's top";
    EXPECT_GT(areas[0].y1, 590) << "to its bottom";
}

}  // namespace
