// Locating what a frame changed, on real toolkit frames (no renderer needed).
#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <vector>

#include "app/damage.hpp"
#include "theme/theme.hpp"

namespace {

class Damage : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        theme::setup_emoji_fonts();
        theme::apply();
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    std::vector<app::ListPrint> frame(const std::function<void()>& body) {
        ImGui::GetIO().DeltaTime = 0.5f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
        return app::fingerprint(*ImGui::GetDrawData());
    }
    app::Rect full{0, 0, 800, 600};
};

TEST_F(Damage, UnchangedFrameNeedsNoRendering) {
    auto body = [] { ImGui::TextUnformatted("RAM 42%"); };
    auto a = frame(body);
    frame(body);
    EXPECT_TRUE(app::damage(a, *ImGui::GetDrawData(), full).empty());
    EXPECT_TRUE(app::unchanged(a, *ImGui::GetDrawData()));
    frame([] { ImGui::TextUnformatted("RAM 43%"); });
    EXPECT_FALSE(app::unchanged(a, *ImGui::GetDrawData())) << "one digit differs";
    frame([] { ImGui::TextUnformatted("RAM 42%!"); });
    EXPECT_FALSE(app::unchanged(a, *ImGui::GetDrawData())) << "one more glyph";
    EXPECT_FALSE(app::unchanged({}, *ImGui::GetDrawData())) << "nothing recorded yet";
}

TEST_F(Damage, ChangedDigitsRedrawOnlyAroundThem) {
    auto draw = [](const char* value) {
        return [value] {
            for (int i = 0; i < 20; ++i) ImGui::TextUnformatted("a line that stays the same");
            ImGui::TextUnformatted(value);
        };
    };
    frame(draw("9.1 GB / 23.5 GB"));
    auto a = frame(draw("9.1 GB / 23.5 GB"));
    frame(draw("9.2 GB / 23.5 GB"));
    auto areas = app::damage(a, *ImGui::GetDrawData(), full);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_GT(areas[0].y0, 300) << "the lines above are not redrawn";
    EXPECT_LT(areas[0].x1 - areas[0].x0, 120);
    EXPECT_LT(areas[0].y1 - areas[0].y0, 80);
}

// Ten machine rows whose sparklines each gain a point, as stopped machines' do together.
void sparkline_rows(int points) {
    ImDrawList* d = ImGui::GetWindowDrawList();
    for (int row = 0; row < 10; ++row) {
        ImGui::TextUnformatted("m0 a machine name");
        std::vector<ImVec2> pts;
        // One point per column, as the list draws them: the columns past the newest sample repeat it.
        for (int i = 0; i < 56; ++i)
            pts.push_back(ImVec2(300.0f + static_cast<float>(i), 40.0f * static_cast<float>(row) + 30.0f - (i < points ? static_cast<float>(i % 5 + 1) : 0.0f)));
        d->AddPolyline(pts.data(), static_cast<int>(pts.size()), IM_COL32(0, 230, 100, 255), 0, 1.0f);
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
    EXPECT_GT(areas[0].y1 - areas[0].y0, 300);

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
    for (const auto& r : apart) EXPECT_LT((r.x1 - r.x0) * (r.y1 - r.y0), 2000) << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
}

// Two charts one above the other that both move on by a sample, as the Performance page's do:
// thousands of vertices change, and each chart is still drawn again on its own, not the space
// between them too.
void two_charts(int shift) {
    ImDrawList* d = ImGui::GetWindowDrawList();
    for (float top : {40.0f, 400.0f})
        for (int i = 0; i < 700; ++i) {
            const float x = 50.0f + static_cast<float>(i);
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
        EXPECT_LE(r.y1 - r.y0, 70) << r.y0;
        EXPECT_GE(r.x1 - r.x0, 690) << r.y0;
    }
}

TEST_F(Damage, ANewWindowRedrawsEverything) {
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
    auto own = app::clip_rects(*data);
    auto lists = app::clip_to(*data, own, {10, 10, 20, 20});
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawCmd& c : data->CmdLists[i]->CmdBuffer) {
            EXPECT_GE(c.ClipRect.x, 10);
            EXPECT_LE(c.ClipRect.z, 20);
        }
    EXPECT_EQ(lists, std::vector<ImDrawList*>{data->CmdLists[0]}) << "the window far away is left out";
    lists = app::clip_to(*data, own, {550, 320, 560, 330});
    EXPECT_EQ(lists.size(), 2u) << "the window over the background: both draw there";
    lists = app::clip_to(*data, own, {2000, 2000, 2010, 2010});
    EXPECT_TRUE(lists.empty());
}

}  // namespace
