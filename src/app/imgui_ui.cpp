// [SECTION] items  [SECTION] charts  [SECTION] layout and containers  [SECTION] keyboard
#include "app/imgui_ui.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/present.hpp"
#include "theme/theme.hpp"

namespace app {

using theme::u32;
using theme::vec4;

// An open container: a frame or a clickable block. Its contents are laid out as a group, inset by
// the margins and, for a full-width frame, with the right edge brought in; the background goes
// behind them once their size is known. The containers are kept from frame to frame, so their
// draw channels keep their memory.
struct ImguiUi::Open {
    // Contents are drawn into channel 1 and the background later into channel 0, which ends up
    // underneath when the two are merged.
    ImDrawListSplitter splitter;
    FrameStyle style;
    bool block = false;
    bool selected = false;
    // Worked out in begin_frame while the surrounding ID stack is in place, and used in end_frame
    // to give a block its click behaviour.
    ImGuiID id = 0;
    ImVec2 start;
    float width = 0;                          // outer width of a full-width frame
    float work_max_x = 0, content_max_x = 0;  // the window's right edges, put back at the end
};

// The pool works as a stack whose first open_ entries are in use. Holding pointers keeps each Open
// at one address while the vector grows, so a splitter with split channels is never moved.
std::vector<std::unique_ptr<ImguiUi::Open>>& ImguiUi::open_pool() {
    static std::vector<std::unique_ptr<Open>> pool;
    return pool;
}

ImguiUi::ImguiUi() = default;
// Containers left open leave their draw channels split; the next frame splits them afresh.
ImguiUi::~ImguiUi() {
    auto& pool = open_pool();
    // Entries from open_ upwards were already merged by end_frame. Clear resets the channel count
    // but keeps the buffers for reuse.
    for (std::size_t i = 0; i < open_; ++i) pool[i]->splitter.Clear();
}

namespace {

// A string_view need not end in a zero byte, so the ImGui calls are given both ends of the text.
const char* end_of(std::string_view s) { return s.data() + s.size(); }

// The text shown for a label: what comes before an "##" identity suffix.
std::string_view shown(std::string_view label) {
    // "Save##2" shows "Save", and "##2" shows nothing.
    auto at = label.find("##");
    return at == std::string_view::npos ? label : label.substr(0, at);
}

// Tests a rectangle directly, so it can be asked before the item exists. The button needs that to
// choose its colours ahead of drawing.
bool hovering(const ImVec2& min, const ImVec2& max) {
    return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup) && ImGui::IsMouseHoveringRect(min, max);
}

// Lets ImGui edit a std::string in place. UserData must point to the same string whose data() was
// passed as the buffer.
int resize_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<std::size_t>(data->BufTextLen));
        // The resize may have moved the characters, so ImGui must be given the new address or it
        // would go on writing to the old one.
        data->Buf = s->data();
    }
    return 0;
}

}  // namespace

// [SECTION] items

void ImguiUi::text(std::string_view s, const TextOpts& o) {
    s = theme::atlas_text(s);
    ImGui::PushFont(theme::font(o.style));
    if (o.color) ImGui::PushStyleColor(ImGuiCol_Text, vec4(*o.color));
    // A wrap position of 0 means the right edge of the content area.
    if (o.wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(s.data(), end_of(s));
    if (o.wrap) ImGui::PopTextWrapPos();
    if (o.color) ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Computes its own size first, because the hover colours must be pushed before ImGui::Button is
// submitted and can report hovering.
bool ImguiUi::button(std::string_view label, const ButtonOpts& o) {
    label = theme::atlas_text(label);
    // The whole label, suffix included, is the identity, so two buttons showing the same word can
    // be told apart. Only the visible part is measured.
    std::string id(label);
    const ImGuiStyle& st = ImGui::GetStyle();
    ImVec2 pad = o.small ? ImVec2(4, 0) : st.FramePadding;
    std::string_view visible = shown(label);
    ImVec2 size = ImGui::CalcTextSize(visible.data(), end_of(visible));
    // Text 30 wide with padding 4 needs 38; a min_width of 60 would widen it to 60.
    size.x = std::max(size.x + pad.x * 2, o.min_width);
    size.y += pad.y * 2;
    ImVec2 at = ImGui::GetCursorScreenPos();
    bool hover = o.enabled && hovering(at, ImVec2(at.x + size.x, at.y + size.y));
    // Counts the pushes so that the pop below matches whichever branch ran: four, two or none.
    int colours = 0;
    auto push = [&](ImGuiCol which, Color c) {
        ImGui::PushStyleColor(which, vec4(c));
        ++colours;
    };
    // Selection comes before hover, and its hovered colour equals its normal one, so a selected
    // button's background does not change under the mouse.
    if (o.selected) {
        push(ImGuiCol_Button, theme::BG_SELECTED);
        push(ImGuiCol_ButtonHovered, theme::BG_SELECTED);
        push(ImGuiCol_Text, theme::ACCENT);
        push(ImGuiCol_Border, theme::ACCENT);
    } else if (hover) {
        push(ImGuiCol_Text, theme::ACCENT);
        push(ImGuiCol_Border, theme::BG_SELECTED);
    }
    // ImGui::Button must use the same padding the size was computed with, or the label would not
    // fit as measured.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
    ImGui::BeginDisabled(!o.enabled);
    bool clicked = ImGui::Button(id.c_str(), size);
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(colours);
    return clicked && o.enabled;
}

// ImGui flips value itself; the result only tells the caller that it changed in this frame.
bool ImguiUi::checkbox(std::string_view label, bool& value, bool enabled) {
    std::string id(theme::atlas_text(label));
    ImGui::BeginDisabled(!enabled);
    bool changed = ImGui::Checkbox(id.c_str(), &value);
    ImGui::EndDisabled();
    return changed && enabled;
}

bool ImguiUi::text_input(std::string_view id, std::string& value, std::string_view hint, float width) {
    // The "##" prefix keeps the identity but hides the label beside the field.
    std::string label = "##" + std::string(id);
    std::string hint_text(theme::atlas_text(hint));
    // With no positive width, the tiny negative one stretches the field to the right edge.
    if (width > 0) ImGui::SetNextItemWidth(width);
    else ImGui::SetNextItemWidth(-FLT_MIN);
    // The buffer size counts the terminating zero, hence capacity plus one. Text that outgrows it
    // goes through resize_callback, which enlarges value.
    return ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), value.data(), value.capacity() + 1,
                                    ImGuiInputTextFlags_CallbackResize, resize_callback, &value);
}

NumberEdit ImguiUi::number_field(std::string_view id, std::uint32_t& value, std::uint32_t lo, std::uint32_t hi,
                                 std::uint32_t step) {
    // What is typed stays in its own text until the field is left, so a half-typed "4" never
    // becomes the value. The text lives across frames by the field's identity.
    static std::unordered_map<ImGuiID, std::string> typing;
    ImGuiContext& g = *GImGui;
    NumberEdit out;
    ImGui::PushID(id.data(), end_of(id));
    const ImGuiID field = ImGui::GetID("##number");
    // A click elsewhere can clear ActiveId before this code runs. The previous frame's id still
    // names the field then, so the typed text survives long enough to be read below.
    const bool was_active = g.ActiveId == field || g.ActiveIdPreviousFrame == field;
    // Outside an edit the text is rebuilt from value, so changes made elsewhere show up.
    if (!was_active) typing.erase(field);
    // An existing entry is left as it is, which preserves a half-typed number; value's digits are
    // used only for a new one.
    std::string& text = typing.try_emplace(field, std::to_string(value)).first->second;
    const float button = ImGui::GetFrameHeight();
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    // The field and its two buttons share 130 units, but the field keeps at least 60. With buttons
    // of 20 and spacing 4 it gets 130 - 48 = 82.
    ImGui::SetNextItemWidth(std::max(60.0f, 130.0f - 2 * (button + spacing)));
    ImGui::InputText("##number", text.data(), text.capacity() + 1,
                     ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_AutoSelectAll |
                         ImGuiInputTextFlags_CallbackResize,
                     resize_callback, &text);
    // Enter, Tab, Escape and a click elsewhere all end the edit; Escape has put the text back.
    if (ImGui::IsItemDeactivated()) {
        // The finished text is checked against lo and hi here, then dropped so the next frame
        // starts again from value.
        out = take_number_text(text, value, lo, hi);
        typing.erase(field);
    } else if (!ImGui::IsItemActive()) {
        typing.erase(field);
    }
    // Holding a button down keeps stepping.
    ImGui::PushButtonRepeat(true);
    ImGui::SameLine(0, spacing);
    if (ImGui::Button("-", ImVec2(button, button)) && value > lo) {
        // Compares the distance to the limit first, since the unsigned subtraction could wrap.
        // With value 3, lo 1 and step 5, the distance 2 is less than 5, so the result is lo.
        value = value - lo < step ? lo : value - step;
        out = {true, std::nullopt};
    }
    ImGui::SameLine(0, spacing);
    if (ImGui::Button("+", ImVec2(button, button)) && value < hi) {
        // The same guard upwards: value 98, hi 100 and step 5 gives 100, and the sum cannot
        // overflow.
        value = hi - value < step ? hi : value + step;
        out = {true, std::nullopt};
    }
    ImGui::PopButtonRepeat();
    ImGui::PopID();
    return out;
}

bool ImguiUi::selectable(std::string_view label, bool selected) {
    label = theme::atlas_text(label);
    std::string id(label);
    std::string_view visible = shown(label);
    // An explicit width limits the clickable area to the visible text; a width of 0 would take the
    // rest of the row. Height 0 means the label's own height.
    ImVec2 size(ImGui::CalcTextSize(visible.data(), end_of(visible)).x, 0);
    if (selected) ImGui::PushStyleColor(ImGuiCol_Text, vec4(theme::ACCENT));
    bool clicked = ImGui::Selectable(id.c_str(), selected, 0, size);
    if (selected) ImGui::PopStyleColor();
    return clicked;
}

void ImguiUi::tooltip(std::string_view s) {
    // A disabled button's hover text says why it is disabled.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    s = theme::atlas_text(s);
    ImGui::BeginTooltip();
    // Wraps at 32 times the font size, so a size of 16 gives lines up to 512 wide.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
    ImGui::TextUnformatted(s.data(), end_of(s));
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void ImguiUi::spinner(float size, Color c) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    float line = ImGui::GetTextLineHeight();
    // Space is reserved before the visibility test, so layout is the same whether or not the
    // spinner is drawn. Taking at least a text line's height centres it beside text.
    ImGui::Dummy(ImVec2(size, std::max(size, line)));
    if (!ImGui::IsItemVisible()) return;
    ImVec2 centre(at.x + size * 0.5f, at.y + std::max(size, line) * 0.5f);
    // The angle comes from the clock at 6 radians a second, about one turn a second, so no state
    // is kept between frames.
    float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Three quarters of a circle. The radius is 1 short because half of the 2-wide stroke lies
    // outside it.
    dl->PathArcTo(centre, size * 0.5f - 1.0f, start, start + IM_PI * 1.5f, 20);
    dl->PathStroke(u32(c), 0, 2.0f);
}

void ImguiUi::section_header(std::string_view title) { theme::section_header(title); }

void ImguiUi::chart(const std::vector<float>& values, float top, Color c, float height) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    ImGui::Dummy(ImVec2(width, height));
    if (!ImGui::IsItemVisible()) return;
    draw_chart(ImGui::GetWindowDrawList(), at.x, at.y, at.x + width, at.y + height, values, top, c);
}

void ImguiUi::sparkline(const std::vector<float>& values, float top, Color c) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(56, 16));
    if (!ImGui::IsItemVisible()) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    auto pts = sparkline_points(at.x, at.y, at.x + 56, at.y + 16, values, top);
    // With no points to plot, a flat line near the bottom holds the place.
    if (pts.empty()) {
        dl->AddLine(ImVec2(at.x, at.y + 15), ImVec2(at.x + 56, at.y + 15), u32(theme::BORDER), 1.0f);
        return;
    }
    for (const auto& p : pts) dl->PathLineTo(ImVec2(p.x, p.y));
    dl->PathStroke(u32(c), 0, 1.0f);
}

void ImguiUi::progress_bar(float fraction, float width, Color c) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    const float line = ImGui::GetTextLineHeight();
    if (width <= 0) width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    // Half a text line but at least 4: a line of 16 gives a bar of 8, placed 4 below the top.
    const float height = std::max(4.0f, line * 0.5f);
    ImGui::Dummy(ImVec2(width, line));
    if (!ImGui::IsItemVisible()) return;
    const float top = at.y + (line - height) * 0.5f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(at.x, top), ImVec2(at.x + width, top + height), u32(theme::BORDER), height * 0.5f);
    // Fractions outside 0 to 1 are clamped, so the fill never runs past the track, and a fill
    // under one unit wide is not drawn.
    const float filled = width * std::clamp(fraction, 0.0f, 1.0f);
    if (filled >= 1.0f)
        dl->AddRectFilled(ImVec2(at.x, top), ImVec2(at.x + filled, top + height), u32(c), height * 0.5f);
}

// [SECTION] charts

void draw_chart(ImDrawList* dl, float left, float top, float right, float bottom, const std::vector<float>& values,
                float top_value, Color c) {
    dl->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), u32(theme::BG_DEEP), 4.0f);
    const float height = bottom - top;
    // Five grid lines, at 0, 25, 50, 75 and 100 percent of the height, counted up from the bottom.
    for (int k = 0; k <= 4; ++k) {
        float y = bottom - static_cast<float>(k) * 0.25f * height;
        dl->AddLine(ImVec2(left, y), ImVec2(right, y), u32(theme::BORDER), 1.0f);
    }
    auto pts = chart_points(left, top, right, bottom, values, top_value);
    if (pts.empty()) {
        ImFont* f = theme::font(TextStyle::Small);
        const char* msg = "no data yet";
        ImVec2 sz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, msg);
        dl->AddText(f, f->FontSize, ImVec2((left + right - sz.x) * 0.5f, (top + bottom - sz.y) * 0.5f),
                    u32(theme::MUTED), msg);
        return;
    }
    const ImU32 fill = u32(c.with_alpha(48));
    // Shades the area under the curve with one quad for each neighbouring pair of points, reaching
    // down to the bottom edge. A single point yields none.
    for (std::size_t i = 1; i < pts.size(); ++i)
        dl->AddQuadFilled(ImVec2(pts[i - 1].x, pts[i - 1].y), ImVec2(pts[i].x, pts[i].y), ImVec2(pts[i].x, bottom),
                          ImVec2(pts[i - 1].x, bottom), fill);
    for (const auto& p : pts) dl->PathLineTo(ImVec2(p.x, p.y));
    // Stroking also empties the draw list's path, so the next shape starts fresh.
    dl->PathStroke(u32(c), 0, 1.5f);
}

// [SECTION] layout and containers

void ImguiUi::gap(float points) { theme::gap(points); }

void ImguiUi::same_line(float spacing) { ImGui::SameLine(0.0f, spacing); }

void ImguiUi::separator(float spacing) {
    // ImGui puts ItemSpacing.y between items, so it is taken off each half: spacing 16 with
    // ItemSpacing.y 4 asks for 4 on either side.
    theme::gap(spacing * 0.5f - ImGui::GetStyle().ItemSpacing.y);
    ImGui::Separator();
    theme::gap(spacing * 0.5f - ImGui::GetStyle().ItemSpacing.y);
}

void ImguiUi::align_text_to_frame() { ImGui::AlignTextToFramePadding(); }

float ImguiUi::available_width() { return ImGui::GetContentRegionAvail().x; }

// Measures with the style's font without pushing it. Any "##" suffix is counted here, unlike in
// button_width.
float ImguiUi::text_width(std::string_view s, TextStyle style) {
    s = theme::atlas_text(s);
    ImFont* f = theme::font(style);
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, s.data(), end_of(s)).x;
}

// Uses the same padding rule as button(), so the two must change together. A min_width is not
// taken into account.
float ImguiUi::button_width(std::string_view label, bool small) {
    std::string_view visible = shown(theme::atlas_text(label));
    float pad = small ? 4.0f : ImGui::GetStyle().FramePadding.x;
    return ImGui::CalcTextSize(visible.data(), end_of(visible)).x + pad * 2;
}

void ImguiUi::align_right(float item_width) {
    ImGui::SameLine();
    float avail = ImGui::GetContentRegionAvail().x;
    // With 200 available and an item of 50 the cursor moves 150. An item that does not fit stays
    // right after the previous one.
    if (avail > item_width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - item_width);
}

void ImguiUi::flow(float item_width, float spacing) {
    // The room left on the line is known only after joining it; if the item is too wide, NewLine
    // then moves on to a fresh line.
    ImGui::SameLine(0.0f, spacing);
    if (ImGui::GetContentRegionAvail().x < item_width) ImGui::NewLine();
}

void ImguiUi::center_next(float item_width) {
    float avail = ImGui::GetContentRegionAvail().x;
    // With 200 available and an item of 80 the cursor moves 60.
    if (avail > item_width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - item_width) * 0.5f);
}

// Each call needs a matching end_frame, innermost first, because slots are taken and given back as
// a stack.
void ImguiUi::begin_frame(std::string_view id, const FrameStyle& s) {
    auto& pool = open_pool();
    // The pool grows only when containers nest deeper than before.
    if (open_ == pool.size()) pool.push_back(std::make_unique<Open>());
    Open& o = *pool[open_++];
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    o.style = s;
    // The slot may last have served a block, so its flags are reset; begin_block sets them again
    // after this returns.
    o.block = o.selected = false;
    // The id is pushed only to compute the block's own identity. It does not scope the widgets
    // inside.
    ImGui::PushID(id.data(), end_of(id));
    o.id = ImGui::GetID("##block");
    ImGui::PopID();
    o.start = window->DC.CursorPos;
    o.width = ImGui::GetContentRegionAvail().x;
    // Each container has its own splitter because a single one cannot be split again while split,
    // and containers may nest.
    o.splitter.Split(window->DrawList, 2);
    o.splitter.SetCurrentChannel(window->DrawList, 1);
    ImGui::BeginGroup();
    if (s.margin_x > 0) ImGui::Indent(s.margin_x);
    // Moving the cursor directly adds the margin without an item and its spacing.
    window->DC.CursorPos.y += s.margin_y;
    o.work_max_x = window->WorkRect.Max.x;
    o.content_max_x = window->ContentRegionRect.Max.x;
    // Widgets that fill the width measure to these edges. A start of 100, width 300 and margin 8
    // puts them at 392.
    if (s.full_width) window->WorkRect.Max.x = window->ContentRegionRect.Max.x = o.start.x + o.width - s.margin_x;
}

void ImguiUi::end_frame() {
    // Takes the container opened last; open_ must be above zero.
    Open& o = *open_pool()[--open_];
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* dl = window->DrawList;
    window->WorkRect.Max.x = o.work_max_x;
    window->ContentRegionRect.Max.x = o.content_max_x;
    // The group's box is where its cursor reached: the contents, then the margins beyond them.
    ImVec2& reach = window->DC.CursorMaxPos;
    const ImVec2 margin(o.style.margin_x, o.style.margin_y);
    // The inner maximum covers an empty frame: starting at 100 with margin 8 it still reaches 116,
    // both margins included.
    reach.x = o.style.full_width ? o.start.x + o.width : std::max(reach.x, o.start.x + margin.x) + margin.x;
    reach.y = std::max(reach.y, o.start.y + margin.y) + margin.y;
    if (o.style.margin_x > 0) ImGui::Unindent(o.style.margin_x);
    ImGui::EndGroup();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // From here drawing goes behind the contents already recorded in channel 1.
    o.splitter.SetCurrentChannel(dl, 0);
    Color fill = o.style.fill;
    if (o.block) {
        const ImRect bb(min, max);
        // The block is submitted after its contents, so a button inside that is already hovered
        // keeps the mouse and the block does not take its click.
        ImGui::ItemAdd(bb, o.id);
        bool hovered = false, held = false;
        clicked_ = ImGui::ButtonBehavior(bb, o.id, &hovered, &held);
        // A block ignores its style's fill; selected wins over hovered.
        fill = o.selected ? theme::BG_SELECTED : hovered ? theme::BG_HOVER : theme::BG_CARD;
    }
    dl->AddRectFilled(min, max, u32(fill), o.style.radius);
    if (o.style.outline) dl->AddRect(min, max, u32(*o.style.outline), o.style.radius, 0, 1.0f);
    // Joins the channels back in order, background first, leaving the splitter ready for the
    // slot's next use.
    o.splitter.Merge(dl);
}

void ImguiUi::begin_block(std::string_view id, bool selected) {
    begin_frame(id, FrameStyle{theme::BG_CARD, std::nullopt, 8, 8, 6, true});
    Open& o = *open_pool()[open_ - 1];
    o.block = true;
    o.selected = selected;
}

bool ImguiUi::end_block() {
    // end_frame sets clicked_ only for blocks, so an earlier block's click must not linger.
    clicked_ = false;
    end_frame();
    return clicked_;
}

float ImguiUi::last_item_height() { return ImGui::GetItemRectSize().y; }

// On true the caller skips its contents, as their space is already taken; on false it must draw
// them. A height of zero or less never skips, so unmeasured contents get drawn.
bool ImguiUi::skip_hidden(float height) {
    if (height <= 0) return false;
    if (ImGui::IsRectVisible(ImVec2(ImGui::GetContentRegionAvail().x, height))) return false;
    // An empty item of the same height keeps the scroll range and everything below in place.
    ImGui::Dummy(ImVec2(0, height));
    return true;
}

void ImguiUi::begin_scroll(std::string_view id, float max_height) {
    std::string label(id);
    // The result is not needed, since EndChild has to be called whatever BeginChild returns.
    ImGui::BeginChild(label.c_str(), ImVec2(0, max_height), false);
}

void ImguiUi::end_scroll() { ImGui::EndChild(); }

bool ImguiUi::begin_table(std::string_view id, int columns, float gap_x, float gap_y, bool striped,
                          bool last_column_fills) {
    std::string label(id);
    // Padding applies on both sides of a cell, so half the gap each adds up: a gap_x of 12 gives 6
    // + 6 between columns.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(gap_x * 0.5f, gap_y * 0.5f));
    ImGuiTableFlags flags = ImGuiTableFlags_SizingFixedFit;
    // Without a stretching column the table shrinks to its columns instead of taking the full
    // width.
    if (!last_column_fills) flags |= ImGuiTableFlags_NoHostExtendX;
    if (striped) flags |= ImGuiTableFlags_RowBg;
    bool open = ImGui::BeginTable(label.c_str(), columns, flags);
    if (open && last_column_fills) {
        // All columns but the last are fixed: 3 columns give two fixed and one that stretches.
        for (int c = 0; c + 1 < columns; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthStretch);
    }
    ImGui::PopStyleVar();
    // Recorded even when false, so next_cell and end_table know the state of the innermost table
    // and nested calls stay paired.
    tables_.push_back(open);
    return open;
}

void ImguiUi::next_cell() {
    if (!tables_.empty() && tables_.back()) ImGui::TableNextColumn();
}

void ImguiUi::end_table() {
    if (tables_.empty()) return;
    // ImGui allows EndTable only after a BeginTable that returned true.
    if (tables_.back()) ImGui::EndTable();
    tables_.pop_back();
}

void ImguiUi::indent(std::string_view id) {
    std::string label(id);
    // The id scopes the widgets that follow, so equal labels in different sections do not clash.
    // unindent must be called to remove both.
    ImGui::PushID(label.c_str());
    ImGui::Indent();
}

void ImguiUi::unindent() {
    ImGui::Unindent();
    ImGui::PopID();
}

// [SECTION] keyboard

void ImguiUi::focus_next_on_appear() {
    // Only in the window's first frame, so the user can move the focus afterwards. Call it just
    // before the widget meant to receive it.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
}

void ImguiUi::focus_next() { ImGui::SetKeyboardFocusHere(); }

// The frame in which an edit ends still counts, because the Enter or Escape that ended it can also
// be seen by key_pressed in that frame.
bool ImguiUi::last_item_editing() { return ImGui::IsItemActive() || ImGui::IsItemDeactivated(); }

bool ImguiUi::key_pressed(Key k) {
    // Keys count only while the current window, its root or another child of that root has focus.
    if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) return false;
    switch (k) {
        case Key::Enter:
            // Either Enter key will do; false turns off repeats, so holding the key reports one
            // press.
            return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                   ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
        case Key::Escape: return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    }
    return false;
}

}  // namespace app
