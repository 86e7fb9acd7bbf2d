// The colour palette every page draws with. Plain values, so decisions about colours can be made
// and tested without the toolkit.
#pragma once

#include <cstdint>

namespace theme {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    constexpr bool operator==(const Color&) const = default;
    constexpr Color with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
};

inline constexpr Color ACCENT{0, 230, 100};
inline constexpr Color TEXT{200, 235, 205};
inline constexpr Color MUTED{96, 130, 100};
inline constexpr Color AMBER{240, 190, 90};
inline constexpr Color RED{235, 87, 87};
inline constexpr Color BLUE{90, 160, 240};
inline constexpr Color BG_CENTRAL{6, 8, 6};
inline constexpr Color BG_PANEL{9, 12, 9};
inline constexpr Color BG_CARD{13, 18, 13};
inline constexpr Color BG_HOVER{19, 28, 19};
inline constexpr Color BG_SELECTED{0, 80, 40};
inline constexpr Color BG_DEEP{3, 4, 3};
inline constexpr Color BG_RAISED{24, 34, 24};
inline constexpr Color BORDER{26, 38, 27};
inline constexpr Color BG_DANGER{48, 20, 20};

// The text styles of the interface; each is one font in the atlas.
enum class TextStyle { Body, Small, Monospace, Heading, HeadingBold, Title, Large, Button };

inline constexpr float size_of(TextStyle s) {
    switch (s) {
        case TextStyle::Heading:
        case TextStyle::HeadingBold: return 20;
        case TextStyle::Title: return 17;
        case TextStyle::Large: return 16;
        case TextStyle::Body:
        case TextStyle::Button: return 14;
        case TextStyle::Monospace: return 13;
        case TextStyle::Small: return 12;
    }
    return 14;
}

}  // namespace theme
