// The thin drawing layer every page draws through. The window implements it with Dear ImGui; tests
// implement it with a recorder that lists what a page showed and "clicks" by label, so the rules
// of each page are checked without a display. This header never includes the toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "theme/palette.hpp"

namespace app {

using theme::Color;
using theme::TextStyle;

struct TextOpts {
    std::optional<Color> color;  // none: the default text colour
    TextStyle style = TextStyle::Body;
    bool wrap = false;
};

struct ButtonOpts {
    bool enabled = true;
    bool selected = false;  // drawn as a pressed toggle
    bool small = false;     // no inner padding
    float min_width = 0;    // stretches the button to at least this width
};

// A framed container: card, tile, inset, notice panel.
struct FrameStyle {
    Color fill;
    std::optional<Color> outline;  // 1 point
    float radius = 0;
    float margin_x = 0, margin_y = 0;
    bool full_width = true;  // false: shrink to the contents
};

// What a number field did this frame: a new value taken, and a note when what was typed could not
// be taken as it stood (beyond the field's range, or no number at all).
struct NumberEdit {
    bool changed = false;
    std::optional<std::string> note;
};

// Takes the text typed into a number field: a whole number is brought within lo..hi (the note says
// so); anything else leaves the value as it was, with a note. Spaces around it do not count.
NumberEdit take_number_text(std::string_view typed, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi);

// The keys a page reacts to by itself, beyond what the items do with them.
enum class Key { Enter, Escape };

class Ui {
public:
    virtual ~Ui() = default;

    // --- items ---
    virtual void text(std::string_view s, const TextOpts& o = {}) = 0;
    virtual bool button(std::string_view label, const ButtonOpts& o = {}) = 0;
    // True when the user toggled it this frame (the value is already changed).
    virtual bool checkbox(std::string_view label, bool& value, bool enabled = true) = 0;
    // True when the text changed this frame.
    virtual bool text_input(std::string_view id, std::string& value, std::string_view hint, float width) = 0;
    // A whole number typed in on a click, with step buttons beside it. What is typed is taken
    // (through take_number_text) on Enter, Tab or when the field is left; Escape puts it back.
    virtual NumberEdit number_field(std::string_view id, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi,
                                    std::uint32_t step) = 0;
    virtual bool selectable(std::string_view label, bool selected) = 0;
    // A hover text for the item just drawn.
    virtual void tooltip(std::string_view s) = 0;
    virtual void spinner(float size, Color c) = 0;
    // The caption that opens a section: the title in capitals, muted.
    virtual void section_header(std::string_view title) = 0;
    // A chart of `values` scaled to `top`, full available width.
    virtual void chart(const std::vector<float>& values, float top, Color c, float height) = 0;
    virtual void sparkline(const std::vector<float>& values, float top, Color c) = 0;
    // A bar `width` points wide (0: the available width), filled to `fraction` (0 to 1).
    virtual void progress_bar(float fraction, float width, Color c) = 0;

    // --- layout ---
    virtual void gap(float points) = 0;
    virtual void same_line(float spacing = -1) = 0;
    virtual void separator(float spacing) = 0;
    // Lowers the text of this line to sit level with the framed widgets on it.
    virtual void align_text_to_frame() = 0;
    virtual float available_width() = 0;
    virtual float text_width(std::string_view s, TextStyle style = TextStyle::Body) = 0;
    virtual float button_width(std::string_view label, bool small = false) = 0;
    // Keeps the next item on this line, its right edge at the right end of the line.
    virtual void align_right(float item_width) = 0;
    // In a wrapping row: keeps the next item (of that width) on this line when it fits.
    virtual void flow(float item_width, float spacing = -1) = 0;
    // Starts the next item (on a line of its own) so that it is centred horizontally.
    virtual void center_next(float item_width) = 0;
    virtual void begin_frame(std::string_view id, const FrameStyle& s) = 0;
    virtual void end_frame() = 0;
    // A block that is clicked as a whole; filled by its state (selected, hovered, idle).
    virtual void begin_block(std::string_view id, bool selected) = 0;
    virtual bool end_block() = 0;
    // Rows scrolled out of view need not be drawn: when an item of that height at the cursor would
    // not be seen, its space is reserved and true is returned.
    virtual bool skip_hidden(float height) = 0;
    // The height of the item (or block) just drawn.
    virtual float last_item_height() = 0;
    virtual void begin_scroll(std::string_view id, float max_height = 0) = 0;
    virtual void end_scroll() = 0;
    // Columns as wide as their contents; with `last_column_fills` the last one takes the rest of the
    // width instead, so wrapping text in it stays within the table.
    virtual bool begin_table(std::string_view id, int columns, float gap_x, float gap_y, bool striped,
                             bool last_column_fills = false) = 0;
    virtual void next_cell() = 0;
    virtual void end_table() = 0;
    virtual void indent(std::string_view id) = 0;
    virtual void unindent() = 0;

    // --- keyboard ---
    // The next item takes the keyboard focus when the window it is in appears.
    virtual void focus_next_on_appear() = 0;
    // The next item takes the keyboard focus now.
    virtual void focus_next() = 0;
    // True when the key went down this frame while the window being drawn has the keyboard focus.
    virtual bool key_pressed(Key k) = 0;
    // True when the text field just drawn is being typed in, or was left this frame (Enter leaves it).
    virtual bool last_item_editing() = 0;
};

}  // namespace app
