#pragma once

// The simulated camera's picture: what it draws into each I420 frame so that a
// person sees a moving image with a frame number, and a program can read the
// frame number back after H.264 and compare the rest with the known picture.

#include <cstdint>
#include <string>

namespace kl::camsim {

// One I420 frame in memory, as GStreamer maps it.
struct I420Frame {
    uint8_t* planes[3];
    int strides[3];
    int width;
    int height;
};

// What the picture shows besides the frame-number band and the number box.
enum class Background {
    ScrollingBars, // the simulator's own colour bars, moving left each frame
    Source,        // left as the source drew it (a videotestsrc pattern)
};

// The frame-number band across the bottom rows: 32 cells of width/32 pixels.
// Cells 0 and 31 are white, 1 and 30 black; cells 2..25 hold the frame number
// modulo 2^24, most significant bit first (white is 1); cells 26..29 hold the
// sum of its six hexadecimal digits modulo 16, most significant bit first.
inline constexpr int bandCells = 32;
inline constexpr int counterBits = 24;
int bandHeight(int height);

// Frame sizes the picture supports: width a multiple of 32, height even.
bool sizeSupported(int width, int height, std::string& why);

// Draws frame `n`: the background, a box with the frame number in digits at
// the top left, and the band.
void drawFrame(const I420Frame& frame, uint64_t n, Background background);

// Reads the frame number (modulo 2^24) back from the band of a luma plane;
// false when the markers or the check sum do not fit, as in a frame from
// another source.
bool readFrameNumber(const uint8_t* luma, int stride, int width, int height, uint32_t& number);

} // namespace kl::camsim
