#pragma once

#include <cstdint>

namespace kl::detail {

// One line of the placeholder's text as 8-bit coverage (0 clear, 255 ink),
// rendered from DejaVu Sans when kinolink is built (text_bitmaps_generator).
// Both lines share one font size and baseline, so they scale alike.
struct TextBitmap {
    int width;
    int height;
    const uint8_t* alpha; // width * height bytes, rows top to bottom
};

extern const TextBitmap connectingText;          // "Подключение к камере…"
extern const TextBitmap cameraNotRespondingText; // "Камера не отвечает"

} // namespace kl::detail
