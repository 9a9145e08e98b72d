#pragma once

#include <cstdint>

// The colours of the windows. Plain values, so that tests can find the
// widgets on the screen by their fill.
namespace kl::gui::palette {

struct Rgb {
    uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb background{0xF2, 0xF3, 0xF5};
inline constexpr Rgb text{0x1E, 0x22, 0x28};
inline constexpr Rgb placeholder{0x8C, 0x92, 0x9B};
inline constexpr Rgb entry{0xFF, 0xFF, 0xFF};
inline constexpr Rgb entryBorder{0xC3, 0xC8, 0xCF};
inline constexpr Rgb entryBorderHovered{0x9A, 0xA1, 0xAB};
inline constexpr Rgb icon{0x5C, 0x63, 0x6E};
inline constexpr Rgb iconHovered{0x1E, 0x22, 0x28};
inline constexpr Rgb primary{0x25, 0x6C, 0xD6};
inline constexpr Rgb primaryHovered{0x1D, 0x5D, 0xBF};
inline constexpr Rgb primaryActive{0x17, 0x4C, 0x9E};
inline constexpr Rgb onPrimary{0xFF, 0xFF, 0xFF};
inline constexpr Rgb button{0xDF, 0xE2, 0xE7};
inline constexpr Rgb buttonHovered{0xD0, 0xD4, 0xDB};
inline constexpr Rgb buttonActive{0xC0, 0xC6, 0xCF};
inline constexpr Rgb row{0xFA, 0xFB, 0xFD};
inline constexpr Rgb rowHovered{0xE6, 0xEE, 0xFA};
inline constexpr Rgb rowChosen{0xD3, 0xE2, 0xF8};
inline constexpr Rgb notice{0xFC, 0xF0, 0xD4}; // behind the line that says the settings file was not read
inline constexpr Rgb dialog{0xFF, 0xFF, 0xFE};
inline constexpr Rgb dialogBorder{0xC8, 0xCC, 0xD2};

} // namespace kl::gui::palette
