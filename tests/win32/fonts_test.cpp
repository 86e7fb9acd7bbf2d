// The interface's fonts on a Windows without Segoe UI (N editions, Server Core, Wine): whatever the
// fonts folder holds, the atlas builds and a frame draws every text of every style, in the
// toolkit's own font where a file is missing or broken.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>

#include "support.hpp"
#include "theme/font_files.hpp"
#include "theme/theme.hpp"

namespace {

using win_test::EnvVar;
using win_test::NOT_UNICODE;
using win_test::TempDir;

// Debian's fonts, through Wine's drive for the whole Unix tree, stand in for Segoe's.
const std::filesystem::path DEJAVU = L"Z:\\usr\\share\\fonts\\truetype\\dejavu";
const std::filesystem::path SYMBOLA = L"Z:\\usr\\share\\fonts\\truetype\\ancient-scripts\\Symbola_hint.ttf";

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// One frame drawing the interface's symbols and some Latin text in every style.
void draw_a_frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::Begin("fonts");
    using S = theme::TextStyle;
    for (S s : {S::Body, S::Small, S::Monospace, S::Heading, S::HeadingBold, S::Title, S::Large, S::Button}) {
        ImGui::PushFont(theme::font(s));
        const std::string_view text = theme::atlas_text(theme::INTERFACE_GLYPHS);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::TextUnformatted("Dépôt — 10 GiB → ok");
        ImGui::PopFont();
    }
    ImGui::End();
    ImGui::Render();
}

struct Built {
    theme::FontFiles files;
    bool symbols = false, latin = false, greek_cyrillic = false;  // in the Body font, as glyphs of their own
};

// The theme set up as the window does: fonts, atlas, first frame, sources let go, more frames.
Built build_fonts() {
    Built b;
    b.files = theme::find_font_files();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    theme::setup_emoji_fonts();
    theme::apply();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    EXPECT_NE(pixels, nullptr);
    EXPECT_GT(w * h, 0);
    theme::shrink_glyph_index();
    theme::release_font_sources();
    for (int i = 0; i < 3; ++i) draw_a_frame();
    ImFont* body = theme::font(theme::TextStyle::Body);
    b.latin = body->FindGlyphNoFallback(U'é') != nullptr;
    b.symbols = body->FindGlyphNoFallback(0x23FA) != nullptr;  // ⏺, the running machine's mark
    b.greek_cyrillic = body->FindGlyphNoFallback(U'Ω') != nullptr && body->FindGlyphNoFallback(U'Ж') != nullptr;
    ImGui::DestroyContext();
    return b;
}

struct FontsFolder {
    TempDir windir;
    EnvVar var{L"WINDIR", windir.path().native()};
    std::filesystem::path fonts = windir / L"Fonts";
};

// Without any system font the compiled-in ones draw the text, Greek and Cyrillic included, and
// the symbols.
TEST(Win32Fonts, AMissingOrEmptyFontsFolderGivesTheCompiledInFonts) {
    FontsFolder missing;
    auto b = build_fonts();
    EXPECT_FALSE(b.files.regular);
    EXPECT_TRUE(b.symbols) << "the compiled-in symbol font";
    EXPECT_TRUE(b.latin);
    EXPECT_TRUE(b.greek_cyrillic) << "the compiled-in text font";

    FontsFolder empty;
    std::filesystem::create_directories(empty.fonts);
    b = build_fonts();
    EXPECT_FALSE(b.files.regular);
    EXPECT_TRUE(b.files.fallbacks.empty());
}

TEST(Win32Fonts, FontFilesUnderTheirWindowsNamesAreLoaded) {
    if (!std::filesystem::exists(DEJAVU / L"DejaVuSans.ttf") || !std::filesystem::exists(SYMBOLA))
        GTEST_SKIP() << "Debian's DejaVu and Symbola fonts are not installed (scripts/setup installs them)";
    FontsFolder f;
    std::filesystem::create_directories(f.fonts);
    std::filesystem::copy_file(DEJAVU / L"DejaVuSans.ttf", f.fonts / L"segoeui.ttf");
    std::filesystem::copy_file(DEJAVU / L"DejaVuSans-Bold.ttf", f.fonts / L"segoeuib.ttf");
    std::filesystem::copy_file(DEJAVU / L"DejaVuSansMono.ttf", f.fonts / L"consola.ttf");
    std::filesystem::copy_file(SYMBOLA, f.fonts / L"seguisym.ttf");
    auto b = build_fonts();
    ASSERT_TRUE(b.files.regular);
    EXPECT_EQ(b.files.regular->filename(), L"segoeui.ttf");
    ASSERT_EQ(b.files.fallbacks.size(), 1u);
    EXPECT_TRUE(b.latin);
    EXPECT_TRUE(b.symbols) << "the symbol font fills in what the text font lacks";
}

TEST(Win32Fonts, BrokenFontFilesAreLeftOut) {
    std::string sans, symbola;
    if (std::filesystem::exists(DEJAVU / L"DejaVuSans.ttf")) sans = win_test::read_bytes(DEJAVU / L"DejaVuSans.ttf");
    if (std::filesystem::exists(SYMBOLA)) symbola = win_test::read_bytes(SYMBOLA);
    // A table directory pointing past the end: a TrueType header with one table far away.
    std::string far_table("\0\1\0\0\0\1\0\0\0\0\0\0cmap\0\0\0\0\x7f\0\0\0\0\0\1\0", 28);
    struct Case {
        const char* what;
        std::string regular, symbols;
    } cases[] = {
        {"empty files", "", ""},
        {"text, not fonts", "not a font at all, just some words", "{\"name\":"},
        {"a table beyond the end", far_table, far_table},
        {"fonts cut short", sans.substr(0, sans.size() / 3), symbola.substr(0, 4096)},
    };
    for (const auto& c : cases) {
        FontsFolder f;
        std::filesystem::create_directories(f.fonts);
        write_bytes(f.fonts / L"segoeui.ttf", c.regular);
        write_bytes(f.fonts / L"seguisym.ttf", c.symbols);
        // A folder where a font file should be.
        std::filesystem::create_directories(f.fonts / L"segoeuib.ttf");
        auto b = build_fonts();
        EXPECT_TRUE(b.latin) << c.what;
        // Left out, the broken files leave their characters to the compiled-in fonts.
        EXPECT_TRUE(b.symbols) << c.what;
        EXPECT_TRUE(b.greek_cyrillic) << c.what;
        EXPECT_FALSE(b.files.bold) << c.what;
    }
}

TEST(Win32Fonts, AWindowsFolderThatIsUnsetOrNotUnicodeIsTheUsualOne) {
    for (std::optional<std::wstring> value : {std::optional<std::wstring>(), std::optional<std::wstring>(L""),
                                              std::optional<std::wstring>(NOT_UNICODE)}) {
        EnvVar var(L"WINDIR", value);
        auto files = theme::find_font_files();
        if (files.regular) {
            EXPECT_EQ(files.regular->parent_path().native(), L"C:\\Windows\\Fonts");
        }
        auto b = build_fonts();
        EXPECT_TRUE(b.latin);
    }
}

TEST(Win32Fonts, AWindowsFolderWithOtherLettersIsFound) {
    if (!std::filesystem::exists(DEJAVU / L"DejaVuSans.ttf")) GTEST_SKIP() << "Debian's DejaVu fonts are not installed";
    TempDir base;
    const auto windir = base / L"Wïndows ✓ Ωmega";
    EnvVar var(L"WINDIR", windir.native());
    std::filesystem::create_directories(windir / L"Fonts");
    std::filesystem::copy_file(DEJAVU / L"DejaVuSans.ttf", windir / L"Fonts" / L"segoeui.ttf");
    auto files = theme::find_font_files();
    ASSERT_TRUE(files.regular);
    EXPECT_EQ(files.regular->native(), (windir / L"Fonts" / L"segoeui.ttf").native());
}

}  // namespace
