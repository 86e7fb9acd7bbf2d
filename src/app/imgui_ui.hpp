// The UI layer drawn with Dear ImGui.
#pragma once

#include <memory>
#include <vector>

#include "app/ui.hpp"

// Implements the Ui interface on top of Dear ImGui, so that page code can draw without naming the
// toolkit. draw_window makes one ImguiUi per call and hands it to the page functions, which call
// its widgets in drawing order. Frames, blocks, scroll areas and tables come as begin and end
// pairs that have to nest, and the object counts the containers that are open. The containers
// themselves sit in a static pool and so outlast the object.
struct ImDrawList;
struct ImDrawListSplitter;

namespace app {

class ImguiUi final : public Ui {
public:
    ImguiUi();
    ~ImguiUi() override;

    void text(std::string_view s, const TextOpts& o) override;
    bool button(std::string_view label, const ButtonOpts& o) override;
    bool checkbox(std::string_view label, bool& value, bool enabled) override;
    bool text_input(std::string_view id, std::string& value, std::string_view hint, float width) override;
    NumberEdit number_field(std::string_view id, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi,
                            std::uint32_t step) override;
    bool selectable(std::string_view label, bool selected) override;
    void tooltip(std::string_view s) override;
    void spinner(float size, Color c) override;
    void section_header(std::string_view title) override;
    void chart(const std::vector<float>& values, float top, Color c, float height) override;
    void sparkline(const std::vector<float>& values, float top, Color c) override;
    void progress_bar(float fraction, float width, Color c) override;

    void gap(float points) override;
    void same_line(float spacing) override;
    void separator(float spacing) override;
    void align_text_to_frame() override;
    float available_width() override;
    float text_width(std::string_view s, TextStyle style) override;
    float button_width(std::string_view label, bool small) override;
    void align_right(float item_width) override;
    void flow(float item_width, float spacing) override;
    void center_next(float item_width) override;
    void begin_frame(std::string_view id, const FrameStyle& s) override;
    void end_frame() override;
    void begin_block(std::string_view id, bool selected) override;
    bool end_block() override;
    float last_item_height() override;
    bool skip_hidden(float height) override;
    void begin_scroll(std::string_view id, float max_height) override;
    void end_scroll() override;
    // Callers place the cells and end_table inside the branch taken on true, as the jobs pane does
    // for its 5 columns.
    bool begin_table(std::string_view id, int columns, float gap_x, float gap_y, bool striped,
                     bool last_column_fills) override;
    // Comes before each cell, the first one included. There is no call for a new row: in the jobs
    // pane, the sixth next_cell begins the second row of its 5 columns.
    void next_cell() override;
    void end_table() override;
    void indent(std::string_view id) override;
    void unindent() override;
    void focus_next_on_appear() override;
    void focus_next() override;
    bool key_pressed(Key k) override;
    bool last_item_editing() override;

private:
    struct Open;
    // The containers, kept across frames; the first open_ of them are open now.
    static std::vector<std::unique_ptr<Open>>& open_pool();
    // Starts at 0 in each new object while the pool stays filled, so a new frame takes up the same
    // containers again from the first.
    std::size_t open_ = 0;
    bool clicked_ = false;
    std::vector<bool> tables_;  // whether each open table really opened (a clipped one does not)
};

// Paints one chart into the rectangle: grid, filled area and line, or "no data yet".
void draw_chart(ImDrawList* painter, float left, float top, float right, float bottom,
                const std::vector<float>& values, float top_value, Color c);

}  // namespace app
