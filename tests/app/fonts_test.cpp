// The theme on a real toolkit context: every interface symbol is in the font atlas, and the style
// carries the palette.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "theme/font_files.hpp"
#include "theme/theme.hpp"

namespace {

// Checks the theme's fonts, glyphs and style on a real ImGui context, and its text functions
// without one. The fixture loads fonts, applies the style, builds the atlas and then shrinks the
// glyph index, in that order. This helper turns UTF-8 text into the characters ImGui looks glyphs
// up by, so a test can take a string the interface shows and ask each font for every character in
// it.
std::vector<ImWchar> codepoints(std::string_view utf8) {
    std::vector<ImWchar> out;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        unsigned int c = 0;
        // The return value is the number of bytes the character took, which moves p on to the next
        // one. Passing end keeps a cut sequence from being read past the view, which need not end
        // in a zero.
        p += ImTextCharFromUtf8(&c, p, end);
        out.push_back(static_cast<ImWchar>(c));
    }
    return out;
}

class Theme : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        theme::setup_emoji_fonts();
        theme::apply();
        unsigned char* pixels;
        int w, h;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        atlas_w = w;
        atlas_h = h;
        // The index exists only once the atlas is built, so shrinking has to come after the pixel
        // request above.
        theme::shrink_glyph_index();
    }
    void TearDown() override { ImGui::DestroyContext(); }
    int atlas_w = 0, atlas_h = 0;
};

TEST_F(Theme, LinuxFontsAreFound) {
    auto files = theme::find_font_files();
    // An assertion that ends the test, because the next line dereferences the optional; the check
    // on fallbacks guards its first element likewise.
    ASSERT_TRUE(files.regular);
    EXPECT_EQ(files.regular->filename(), "DejaVuSans.ttf");
    ASSERT_FALSE(files.fallbacks.empty());
    EXPECT_EQ(files.fallbacks[0].filename(), "Symbola_hint.ttf");
}

TEST_F(Theme, EveryInterfaceGlyphRendersInEveryStyle) {
    RecordProperty("atlas_size", std::to_string(atlas_w) + "x" + std::to_string(atlas_h));
    using S = theme::TextStyle;
    for (S s : {S::Body, S::Small, S::Monospace, S::Heading, S::HeadingBold, S::Title, S::Large}) {
        ImFont* f = theme::font(s);
        EXPECT_FLOAT_EQ(f->FontSize, theme::size_of(s));
        // The symbols go through atlas_text first, since the atlas keeps those beyond the basic
        // plane under lower code points. Looked up by their original code points they would not be
        // found.
        for (ImWchar c : codepoints(theme::atlas_text(theme::INTERFACE_GLYPHS))) {
            // The plain FindGlyph would return the font's fallback glyph for a missing character
            // and so hide the gap.
            const ImFontGlyph* g = f->FindGlyphNoFallback(c);
            ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(c) << " in style " << static_cast<int>(s);
            // A glyph can be present and still have nothing to draw; Visible tells the two apart.
            EXPECT_TRUE(g->Visible) << "U+" << std::hex << static_cast<unsigned>(c);
        }
        EXPECT_NE(f->FindGlyphNoFallback(U'é'), nullptr);
        // Greek and Cyrillic text, as users write names, notes and paths.
        for (ImWchar c : codepoints("ΑΩαωάϊЖжЯяЁёЄєЇїҐґ")) {
            const ImFontGlyph* g = f->FindGlyphNoFallback(c);
            ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(c) << " in style " << static_cast<int>(s);
            EXPECT_TRUE(g->Visible) << "U+" << std::hex << static_cast<unsigned>(c);
        }
        // The index stops short of the emoji planes, whose glyphs now sit lower down.
        EXPECT_LT(f->IndexLookup.Size, 0x10000);
        // Both arrays are indexed by the character, one for its width and one for its glyph, so
        // they have to be cut to the same length.
        EXPECT_EQ(f->IndexAdvanceX.Size, f->IndexLookup.Size);
    }
    // The atlas holds what the interface shows, not whole symbol fonts.
    EXPECT_LE(atlas_w * atlas_h, 2048 * 2048);
}

TEST_F(Theme, StyleCarriesThePalette) {
    const ImGuiStyle& st = ImGui::GetStyle();
    // Small whole numbers are exact as floats, so plain equality is enough for these sizes.
    EXPECT_EQ(st.ItemSpacing.x, 8);
    EXPECT_EQ(st.ItemSpacing.y, 6);
    EXPECT_EQ(st.FramePadding.x, 10);
    EXPECT_EQ(st.FramePadding.y, 5);
    EXPECT_EQ(st.IndentSpacing, 16);
    EXPECT_EQ(st.WindowRounding, 10);
    EXPECT_EQ(st.PopupRounding, 8);
    EXPECT_EQ(st.FrameRounding, 8);
    // Colours are compared as packed 8-bit channels, so rounding in the style's float values
    // cannot make equal colours differ.
    auto same = [](ImVec4 a, theme::Color c) { return ImGui::ColorConvertFloat4ToU32(a) == theme::u32(c); };
    EXPECT_TRUE(same(st.Colors[ImGuiCol_Text], theme::TEXT));
    EXPECT_TRUE(same(st.Colors[ImGuiCol_WindowBg], theme::BG_PANEL));
    EXPECT_TRUE(same(st.Colors[ImGuiCol_Button], theme::BG_CARD));
    EXPECT_TRUE(same(st.Colors[ImGuiCol_ButtonHovered], theme::BG_HOVER));
    EXPECT_TRUE(same(st.Colors[ImGuiCol_ButtonActive], theme::BG_SELECTED));
    EXPECT_TRUE(same(st.Colors[ImGuiCol_FrameBg], theme::BG_DEEP));
    EXPECT_TRUE(same(st.Colors[ImGuiCol_TableRowBgAlt], theme::BG_CARD));
    EXPECT_TRUE(same(st.Colors[ImGuiCol_Border], theme::BORDER));
}

TEST(ThemeText, AtlasTextMovesOnlyTheInterfaceGlyphsBeyondTheBasicPlane) {
    const std::string_view camera = "📷  Manage Checkpoints", rocket = "🚀";
    // Text without them is handed back as it is, not copied.
    for (std::string_view plain : {std::string_view("➕  New VM"), std::string_view("Ünïcode — ok"), std::string_view()})
        EXPECT_EQ(theme::atlas_text(plain).data(), plain.data());
    const std::string moved(theme::atlas_text(camera));
    // The camera takes four bytes in UTF-8 and its replacement two, so the rest of the text starts
    // at index 2.
    EXPECT_EQ(moved.substr(2), "  Manage Checkpoints");
    // Lead byte C2 with a second byte from 80 to 9F encodes U+0080 to U+009F: 32 control positions
    // that ordinary text does not show.
    EXPECT_EQ(static_cast<unsigned char>(moved[0]), 0xC2);
    EXPECT_GE(static_cast<unsigned char>(moved[1]), 0x80);
    EXPECT_LE(static_cast<unsigned char>(moved[1]), 0x9F);
    // Distinct glyphs get distinct places; the same glyph the same one.
    EXPECT_NE(std::string(theme::atlas_text(rocket)), moved.substr(0, 2));
    EXPECT_EQ(std::string(theme::atlas_text("x📷y")), "x" + moved.substr(0, 2) + "y");
    // Other emoji, and a sequence cut short, pass through untouched.
    EXPECT_EQ(std::string(theme::atlas_text("🦀")), "🦀");
    // Three of the camera's four bytes: the sequence must neither match the glyph nor be completed
    // by reading beyond the end.
    const std::string cut = std::string(camera.substr(0, 3));
    EXPECT_EQ(std::string(theme::atlas_text(cut)), cut);
}

TEST(ThemeText, SectionTitlesInCapitals) {
    EXPECT_EQ(theme::section_title("Infrastructure"), "INFRASTRUCTURE");
    EXPECT_EQ(theme::section_title("Take a checkpoint"), "TAKE A CHECKPOINT");
    // Ü is already a capital, so its two bytes have to come through whole while the ASCII letters
    // after it are raised.
    EXPECT_EQ(theme::section_title("Überblick"), "ÜBERBLICK");
}

}  // namespace
