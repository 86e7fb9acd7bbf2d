// [SECTION] fonts: one atlas font per text style, each with the symbol fallbacks merged in
// [SECTION] style: spacing and the dark green visuals
// [SECTION] section headers
#include "theme/theme.hpp"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>

#include "common/text.hpp"
#include "theme/font_files.hpp"

namespace theme {
namespace {

constexpr std::size_t STYLE_COUNT = 8;
std::array<ImFont*, STYLE_COUNT> g_fonts{};

// In one read: a font file is megabytes, and a character at a time is much of the start.
std::vector<char> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0 || !in.seekg(0)) return {};
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (!in.read(bytes.data(), size)) return {};
    return bytes;
}

// The atlas only holds what the interface can show: Latin, Greek and Cyrillic text (machine names,
// notes and paths the user wrote), general punctuation and the interface's own symbols.
// Rasterising every glyph of the fallback fonts would cost megabytes and start-up time for
// characters nobody sees.
const ImWchar* text_ranges() {
    static ImVector<ImWchar> ranges = [] {
        ImFontGlyphRangesBuilder b;
        static const ImWchar base[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000, 0x206F,
                                       0x20AC, 0x20AC, 0x2190, 0x21FF, 0};
        b.AddRanges(base);
        b.AddText(INTERFACE_GLYPHS.data(), INTERFACE_GLYPHS.data() + INTERFACE_GLYPHS.size());
        ImVector<ImWchar> out;
        b.BuildRanges(&out);
        return out;
    }();
    return ranges.Data;
}

const ImWchar* symbol_ranges() {
    static ImVector<ImWchar> ranges = [] {
        ImFontGlyphRangesBuilder b;
        b.AddText(INTERFACE_GLYPHS.data(), INTERFACE_GLYPHS.data() + INTERFACE_GLYPHS.size());
        static const ImWchar arrows[] = {0x2190, 0x21FF, 0};
        b.AddRanges(arrows);
        ImVector<ImWchar> out;
        b.BuildRanges(&out);
        return out;
    }();
    return ranges.Data;
}

// The interface glyphs beyond U+FFFF, in order: the i-th is kept at ATLAS_SLOTS + i.
constexpr unsigned ATLAS_SLOTS = 0x80, ATLAS_SLOT_COUNT = 32;
const std::vector<unsigned>& astral_glyphs() {
    static const std::vector<unsigned> list = [] {
        std::vector<unsigned> out;
        const char* p = INTERFACE_GLYPHS.data();
        const char* end = p + INTERFACE_GLYPHS.size();
        while (p < end) {
            unsigned c = 0;
            p += ImTextCharFromUtf8(&c, p, end);
            if (c > 0xFFFF) out.push_back(c);
        }
        IM_ASSERT(out.size() <= ATLAS_SLOT_COUNT);
        return out;
    }();
    return list;
}

// A font's bytes: read from a file into `bytes`, or the program's own compiled-in copy.
struct Loaded {
    std::vector<char> bytes;
    const ImWchar* ranges = nullptr;  // as a fallback: the symbols, unless told
    const unsigned char* built_in = nullptr;
    std::size_t built_in_size = 0;
    bool ok() const { return size() > 0; }
    // Neither the toolkit nor its rasterizers write to a font's bytes.
    void* data() const {
        return built_in ? const_cast<unsigned char*>(built_in) : static_cast<void*>(const_cast<char*>(bytes.data()));
    }
    int size() const { return static_cast<int>(built_in ? built_in_size : bytes.size()); }
};

Loaded embedded(const unsigned char* data, std::size_t size, const ImWchar* ranges = nullptr) {
    Loaded l;
    l.ranges = ranges;
    l.built_in = data;
    l.built_in_size = size;
    return l;
}

// The toolkit asserts on bytes that are no font, and its rasterizers read a font's tables
// wherever its table directory points. So only a file whose directory, and every table it lists,
// lies within the file is handed to it (TrueType, OpenType, or the first font of a collection).
std::uint32_t be32(const std::vector<char>& b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

bool tables_fit(const std::vector<char>& b, std::size_t at) {
    if (at > b.size() || b.size() - at < 12) return false;
    const std::string_view tag(b.data() + at, 4);
    if (tag != std::string_view("\0\1\0\0", 4) && tag != "true" && tag != "typ1" && tag != "OTTO") return false;
    const std::size_t tables = be32(b, at + 4) >> 16;
    if (tables == 0 || (b.size() - at - 12) / 16 < tables) return false;
    for (std::size_t i = 0; i < tables; ++i) {
        const std::uint64_t offset = be32(b, at + 12 + 16 * i + 8), length = be32(b, at + 12 + 16 * i + 12);
        if (offset + length > b.size()) return false;
    }
    return true;
}

Loaded font_file(const std::filesystem::path& p) {
    Loaded l{read_file(p)};
    const auto& b = l.bytes;
    const bool collection = b.size() >= 16 && std::string_view(b.data(), 4) == "ttcf";
    if (!tables_fit(b, collection ? be32(b, 12) : 0)) l.bytes.clear();
    return l;
}

// The bytes are shared by every size and stay ours. The toolkit copies a font's bytes unless it is
// told it owns them, megabytes for each size and fallback; so it is told it does, and once the
// font is added that it does not, so that it never frees them.
ImFont* add_shared(ImFontAtlas& atlas, const Loaded& font, float size, ImFontConfig cfg, const ImWchar* ranges) {
    cfg.FontDataOwnedByAtlas = true;
    ImFont* f = atlas.AddFontFromMemoryTTF(font.data(), font.size(), size, &cfg, ranges);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    return f;
}

ImFont* add_font(ImFontAtlas& atlas, const Loaded& main, float size, const std::vector<Loaded>& fallbacks) {
    ImFontConfig cfg;
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    ImFont* f;
    if (main.ok()) {
        f = add_shared(atlas, main, size, cfg, text_ranges());
    } else {
        ImFontConfig def;
        def.SizePixels = size;
        f = atlas.AddFontDefault(&def);
    }
    for (const auto& fb : fallbacks) {
        ImFontConfig merge = cfg;
        merge.MergeMode = true;  // consulted only for glyphs the text font lacks
        add_shared(atlas, fb, size, merge, fb.ranges ? fb.ranges : symbol_ranges());
    }
    return f;
}

// Kept alive for the atlas build, which reads the bytes lazily.
struct Sources {
    Loaded regular, bold, mono;
    std::vector<Loaded> fallbacks;
};
Sources& sources() {
    static Sources s;
    return s;
}

}  // namespace

// [SECTION] fonts

void release_font_sources() {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->ClearTexData();
    io.Fonts->ClearInputData();
    sources() = Sources{};
    release_font_rasterizer();
}

void setup_emoji_fonts() { setup_emoji_fonts(*ImGui::GetIO().Fonts); }

void setup_emoji_fonts(ImFontAtlas& atlas) {
    FontFiles files = find_font_files();
    auto load = [](const std::optional<std::filesystem::path>& p) { return p ? font_file(*p) : Loaded{}; };
    auto& [regular, bold, mono, fallbacks] = sources();
    regular = load(files.regular);
    bold = load(files.bold);
    mono = load(files.mono);
    fallbacks.clear();
    // The system's fonts first; the compiled-in ones fill in only what those lack.
    if (!regular.ok()) regular = embedded(EMBEDDED_TEXT_FONT, EMBEDDED_TEXT_FONT_SIZE);
    else fallbacks.push_back(embedded(EMBEDDED_TEXT_FONT, EMBEDDED_TEXT_FONT_SIZE, text_ranges()));
    for (const auto& p : files.fallbacks)
        if (Loaded l = font_file(p); l.ok()) fallbacks.push_back(std::move(l));
    fallbacks.push_back(embedded(EMBEDDED_SYMBOL_FONT, EMBEDDED_SYMBOL_FONT_SIZE));

    atlas.Clear();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    auto at = [](TextStyle s) { return static_cast<std::size_t>(s); };
    // The first font added is the default one: Body.
    g_fonts[at(TextStyle::Body)] = add_font(atlas, regular, size_of(TextStyle::Body), fallbacks);
    g_fonts[at(TextStyle::Button)] = g_fonts[at(TextStyle::Body)];
    g_fonts[at(TextStyle::Small)] = add_font(atlas, regular, size_of(TextStyle::Small), fallbacks);
    g_fonts[at(TextStyle::Monospace)] = add_font(atlas, mono.ok() ? mono : regular, size_of(TextStyle::Monospace), fallbacks);
    g_fonts[at(TextStyle::Heading)] = add_font(atlas, regular, size_of(TextStyle::Heading), fallbacks);
    g_fonts[at(TextStyle::HeadingBold)] = add_font(atlas, bold.ok() ? bold : regular, size_of(TextStyle::HeadingBold), fallbacks);
    g_fonts[at(TextStyle::Title)] = add_font(atlas, regular, size_of(TextStyle::Title), fallbacks);
    g_fonts[at(TextStyle::Large)] = add_font(atlas, regular, size_of(TextStyle::Large), fallbacks);
    // A font that looked like one and still does not load (cut short, damaged) leaves the atlas
    // unbuilt, and the first frame would stop on it: every style gets the toolkit's own font then.
    if (atlas.Build()) return;
    atlas.Clear();
    for (std::size_t i = 0; i < STYLE_COUNT; ++i)
        if (i != at(TextStyle::Button)) g_fonts[i] = add_font(atlas, Loaded{}, size_of(static_cast<TextStyle>(i)), {});
    g_fonts[at(TextStyle::Button)] = g_fonts[at(TextStyle::Body)];
    atlas.Build();
}

void shrink_glyph_index() {
    const auto& astral = astral_glyphs();
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
        if (f->IndexLookup.Size == 0) continue;  // not built
        for (std::size_t i = 0; i < astral.size(); ++i)
            f->AddRemapChar(static_cast<ImWchar>(ATLAS_SLOTS + i), static_cast<ImWchar>(astral[i]), true);
        int keep = std::min(f->IndexLookup.Size, 0x10000);
        while (keep > 0 && f->IndexLookup[keep - 1] == static_cast<ImWchar>(-1)) --keep;
        // Copies, since a toolkit vector never gives memory back when it shrinks.
        ImVector<float> advance;
        advance.resize(keep);
        std::memcpy(advance.Data, f->IndexAdvanceX.Data, static_cast<std::size_t>(keep) * sizeof(float));
        f->IndexAdvanceX.swap(advance);
        ImVector<ImWchar> lookup;
        lookup.resize(keep);
        std::memcpy(lookup.Data, f->IndexLookup.Data, static_cast<std::size_t>(keep) * sizeof(ImWchar));
        f->IndexLookup.swap(lookup);
    }
}

std::string_view atlas_text(std::string_view s) {
    // Every code point beyond U+FFFF starts with a byte from F0 on; those of the interface with F0.
    if (s.find('\xF0') == std::string_view::npos) return s;
    thread_local std::array<std::string, 4> ring;
    thread_local std::size_t next = 0;
    std::string& out = ring[next++ % ring.size()];
    out.clear();
    const auto& astral = astral_glyphs();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0xF0 && i + 4 <= s.size()) {
            const unsigned c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                               ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                               (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
            if (auto it = std::find(astral.begin(), astral.end(), c); it != astral.end()) {
                const auto slot = ATLAS_SLOTS + static_cast<unsigned>(it - astral.begin());
                out += static_cast<char>(0xC0 | (slot >> 6));
                out += static_cast<char>(0x80 | (slot & 0x3F));
                i += 4;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

ImFont* font(TextStyle style) {
    ImFont* f = g_fonts[static_cast<std::size_t>(style)];
    return f ? f : ImGui::GetFont();
}

// [SECTION] style

void apply() {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ItemSpacing = ImVec2(8, 6);
    style.FramePadding = ImVec2(10, 5);
    style.IndentSpacing = 16;
    style.WindowRounding = 10;
    style.PopupRounding = 8;
    style.ChildRounding = 0;
    style.FrameRounding = 8;
    style.GrabRounding = 8;
    style.FrameBorderSize = 1;
    style.WindowBorderSize = 1;
    style.ScrollbarRounding = 8;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = vec4(TEXT);
    c[ImGuiCol_TextDisabled] = vec4(MUTED);
    c[ImGuiCol_WindowBg] = vec4(BG_PANEL);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = vec4(BG_PANEL);
    c[ImGuiCol_Border] = vec4(BORDER);
    c[ImGuiCol_FrameBg] = vec4(BG_DEEP);
    c[ImGuiCol_FrameBgHovered] = vec4(BG_HOVER);
    c[ImGuiCol_FrameBgActive] = vec4(BG_DEEP);
    c[ImGuiCol_TitleBg] = vec4(BG_PANEL);
    c[ImGuiCol_TitleBgActive] = vec4(BG_CARD);
    c[ImGuiCol_TitleBgCollapsed] = vec4(BG_PANEL);
    c[ImGuiCol_ScrollbarBg] = vec4(BG_DEEP);
    c[ImGuiCol_ScrollbarGrab] = vec4(BG_RAISED);
    c[ImGuiCol_ScrollbarGrabHovered] = vec4(BG_HOVER);
    c[ImGuiCol_ScrollbarGrabActive] = vec4(BG_SELECTED);
    c[ImGuiCol_CheckMark] = vec4(TEXT);
    c[ImGuiCol_SliderGrab] = vec4(ACCENT);
    c[ImGuiCol_SliderGrabActive] = vec4(ACCENT);
    c[ImGuiCol_Button] = vec4(BG_CARD);
    c[ImGuiCol_ButtonHovered] = vec4(BG_HOVER);
    c[ImGuiCol_ButtonActive] = vec4(BG_SELECTED);
    c[ImGuiCol_Header] = vec4(BG_SELECTED);
    c[ImGuiCol_HeaderHovered] = vec4(BG_HOVER);
    c[ImGuiCol_HeaderActive] = vec4(BG_SELECTED);
    c[ImGuiCol_Separator] = vec4(BORDER);
    c[ImGuiCol_SeparatorHovered] = vec4(BG_SELECTED);
    c[ImGuiCol_SeparatorActive] = vec4(ACCENT);
    c[ImGuiCol_TableHeaderBg] = vec4(BG_CARD);
    c[ImGuiCol_TableBorderStrong] = vec4(BORDER);
    c[ImGuiCol_TableBorderLight] = vec4(BORDER);
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = vec4(BG_CARD);
    c[ImGuiCol_TextSelectedBg] = vec4(BG_SELECTED);
    c[ImGuiCol_NavHighlight] = vec4(ACCENT);
    c[ImGuiCol_ResizeGrip] = vec4(BG_RAISED);
    c[ImGuiCol_ResizeGripHovered] = vec4(BG_SELECTED);
    c[ImGuiCol_ResizeGripActive] = vec4(ACCENT);
    ImGui::GetStyle() = style;
}

// [SECTION] section headers

std::string section_title(std::string_view title) { return common::upper(title); }

void gap(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void section_header(std::string_view title) {
    // A handful of fixed titles, each put in capitals once.
    static std::map<std::string, std::string, std::less<>> captions;
    auto known = captions.find(title);
    if (known == captions.end()) known = captions.emplace(title, section_title(title)).first;
    gap(2);
    const std::string_view caption = atlas_text(known->second);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(MUTED));
    ImGui::TextUnformatted(caption.data(), caption.data() + caption.size());
    ImGui::PopStyleColor();
    gap(2);
}

}  // namespace theme
