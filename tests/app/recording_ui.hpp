// A UI layer that draws nothing: it lists what a page showed and answers "clicked" for the labels
// a test chose, so a page's texts, colours, enabled states and click effects are checked without
// a display.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/ui.hpp"

namespace app_test {

using app::Color;

// The recording methods fill these fields by position, so their order matters: enabled and
// selected are both bool, and swapping them would still compile while reversing what tests read.
// New fields belong after the ones filled by position, with a default.
struct Item {
    std::string kind;  // text, button, checkbox, input, number, selectable, spinner, chart, sparkline, header,
                       // progress
    std::string text;  // what the user sees (the "##" identity suffix removed)
    std::optional<Color> colour;
    app::TextStyle style = app::TextStyle::Body;
    bool enabled = true;
    bool selected = false;
    std::string tooltip;
    bool focused = false;    // took the keyboard focus
    float top = 0;           // charts and sparklines; a number field's upper bound
    std::size_t samples = 0; // charts and sparklines
    float fraction = 0;      // progress bars
    bool wrap = false;       // texts
};

// A test fills the input sets and maps, runs the page code against this object, then reads items.
// Answering a query does not use an input up: a label left in clicks answers again in a second
// frame, and items keeps growing, until reset() is called.
class RecordingUi final : public app::Ui {
public:
    std::vector<Item> items;
    std::set<std::string> clicks;                  // button, selectable or block labels to click
    std::map<std::string, std::string> typed;      // text input id -> text to type
    std::set<std::string> toggles;                 // checkbox labels to toggle
    std::set<app::Key> keys;                       // keys pressed this frame
    std::set<std::string> editing;                 // text input ids being typed in
    bool appearing = false;                        // the window drawn appears this frame
    // Number field id -> text typed into it and left (Tab, Enter or a click elsewhere), or -> steps
    // of its buttons (negative: the "-" button).
    std::map<std::string, std::string> numbers;
    std::map<std::string, int> steps;

    // The first item showing exactly that text, or null.
    const Item* find(std::string_view text) const {
        // Kinds are not told apart, and drawings such as charts record an empty text. The pointer
        // leads into items, so recording another item or calling reset() can leave it dangling.
        for (const auto& i : items)
            if (i.text == text) return &i;
        return nullptr;
    }
    bool shows(std::string_view text) const { return find(text) != nullptr; }
    std::vector<const Item*> all(std::string_view kind) const {
        std::vector<const Item*> out;
        for (const auto& i : items)
            if (i.kind == kind) out.push_back(&i);
        return out;
    }
    void reset() {
        items.clear();
        clicks.clear();
        typed.clear();
        toggles.clear();
        keys.clear();
        editing.clear();
        appearing = false;
        numbers.clear();
        steps.clear();
    }

    void text(std::string_view s, const app::TextOpts& o) override {
        Item i{"text", std::string(s), o.color, o.style};
        i.wrap = o.wrap;
        items.push_back(std::move(i));
    }
    bool button(std::string_view label, const app::ButtonOpts& o) override {
        auto shown = visible(label);
        items.push_back({"button", shown, std::nullopt, app::TextStyle::Button, o.enabled, o.selected});
        // A disabled button is still recorded but never answers clicked. The match is on the
        // visible text, so two buttons that differ only after "##" are both clicked by one entry.
        return o.enabled && clicks.contains(shown);
    }
    bool checkbox(std::string_view label, bool& value, bool enabled) override {
        std::string shown(label);
        bool toggled = enabled && toggles.contains(shown);
        // Flipped before the item is recorded, so selected holds the state after the toggle.
        if (toggled) value = !value;
        items.push_back({"checkbox", shown, std::nullopt, app::TextStyle::Body, enabled, value});
        return toggled;
    }
    bool text_input(std::string_view id, std::string& value, std::string_view hint, float) override {
        auto it = typed.find(std::string(id));
        // Compared before the assignment below; typing the text already there reports no change.
        bool changed = it != typed.end() && it->second != value;
        if (it != typed.end()) value = it->second;
        items.push_back({"input", std::string(id), std::nullopt, app::TextStyle::Body, true, false, std::string(hint)});
        // Takes the pending focus request and clears it, so just the first text input or number
        // field after the request is marked. Other kinds of item leave it pending.
        items.back().focused = std::exchange(focus_next_, false);
        return changed;
    }
    app::NumberEdit number_field(std::string_view id, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi,
                                 std::uint32_t step) override {
        items.push_back({"number", std::string(id)});
        // A float holds whole numbers exactly up to 16777216; a larger bound may be rounded, as
        // 4294967295 becomes 4294967296.
        items.back().top = static_cast<float>(hi);
        items.back().focused = std::exchange(focus_next_, false);
        app::NumberEdit out;
        if (auto typed = numbers.find(std::string(id)); typed != numbers.end())
            out = app::take_number_text(typed->second, value, lo, hi);
        // Steps start from the value the typed text left, and n runs towards zero from either
        // side, one button press a turn.
        if (auto stepped = steps.find(std::string(id)); stepped != steps.end())
            for (int n = stepped->second; n != 0; n += n > 0 ? -1 : 1) {
                auto before = value;
                // The sum is made in 64 bits so it stops at hi instead of wrapping: 4294967290 +
                // 10 would come out as 4 in 32 bits. Downwards the distance to lo is checked
                // first: with lo 3 and step 4, 10 goes to 6, then to 3. This relies on value being
                // at least lo.
                value = n > 0 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{value} + step, hi))
                              : (value - lo < step ? lo : value - step);
                // A press at a bound changes nothing and is not reported, but an earlier change,
                // typed or stepped, stays reported.
                out.changed = out.changed || value != before;
            }
        return out;
    }
    bool selectable(std::string_view label, bool selected) override {
        auto shown = visible(label);
        items.push_back({"selectable", shown, std::nullopt, app::TextStyle::Body, true, selected});
        return clicks.contains(shown);
    }
    void tooltip(std::string_view s) override {
        // Belongs to the item recorded last, so it must follow its item directly; before the first
        // item it is dropped.
        if (!items.empty()) items.back().tooltip = std::string(s);
    }
    void spinner(float, Color c) override { items.push_back({"spinner", "", c}); }
    void section_header(std::string_view title) override;
    void chart(const std::vector<float>& v, float top, Color c, float) override {
        Item i{"chart", "", c};
        i.top = top;
        i.samples = v.size();
        items.push_back(i);
    }
    void progress_bar(float fraction, float, Color c) override {
        Item i{"progress", "", c};
        i.fraction = fraction;
        items.push_back(std::move(i));
    }
    void sparkline(const std::vector<float>& v, float top, Color c) override {
        Item i{"sparkline", "", c};
        i.top = top;
        i.samples = v.size();
        items.push_back(i);
    }

    void gap(float) override {}
    void same_line(float) override {}
    void separator(float) override {}
    void align_text_to_frame() override {}
    float available_width() override { return 400; }
    // Widths are fixed at 7 per byte, not per glyph, so layout sums are repeatable without a font:
    // "Stop" is 28 wide, and 48 as a button.
    float text_width(std::string_view s, app::TextStyle) override { return 7.0f * static_cast<float>(s.size()); }
    float button_width(std::string_view s, bool) override { return 7.0f * static_cast<float>(s.size()) + 20; }
    void align_right(float) override {}
    void flow(float, float) override {}
    void center_next(float) override {}
    void begin_frame(std::string_view, const app::FrameStyle&) override {}
    void end_frame() override {}
    void begin_block(std::string_view id, bool selected) override {
        blocks_.push_back(std::string(id));
        // Recorded on opening, so a block comes before its contents in items. Its id is kept
        // whole, "##" included, and clicks must name it that way.
        items.push_back({"block", std::string(id), std::nullopt, app::TextStyle::Body, true, selected});
    }
    bool end_block() override {
        // Blocks nest, and the innermost open one is closed. Each call needs an earlier
        // begin_block(), since back() on an empty vector is undefined.
        std::string id = blocks_.back();
        blocks_.pop_back();
        return clicks.contains(id);
    }
    bool skip_hidden(float) override { return false; }
    float last_item_height() override { return 0; }
    void begin_scroll(std::string_view, float) override {}
    void end_scroll() override {}
    bool begin_table(std::string_view, int, float, float, bool, bool) override { return true; }
    void next_cell() override {}
    void end_table() override {}
    void indent(std::string_view) override {}
    void unindent() override {}
    // Assigns rather than adds: when the window is not appearing, this also withdraws a request
    // still pending from focus_next().
    void focus_next_on_appear() override { focus_next_ = appearing; }
    void focus_next() override { focus_next_ = true; }
    bool key_pressed(app::Key k) override { return keys.contains(k); }
    // Looks at the last item's text, which for an input is its id, so the question must come
    // before another item is recorded. A tooltip in between does no harm, as it adds no item.
    bool last_item_editing() override { return !items.empty() && editing.contains(items.back().text); }

private:
    static std::string visible(std::string_view label) {
        // Cuts at the first "##": "Save##vm1" gives "Save", and "##main" gives an empty text.
        auto at = label.find("##");
        return std::string(at == std::string_view::npos ? label : label.substr(0, at));
    }
    std::vector<std::string> blocks_;
    bool focus_next_ = false;
};

}  // namespace app_test
