/*
 * Paints the simulated picture straight into the planes of an I420 frame and reads the frame
 * number back out of a luma plane. drawFrame() puts the background down first, then the box with
 * the digits, then the band; the drawing has no state, so a frame depends on its number, its size
 * and, for a source picture, what was there before. drawBand() and readFrameNumber() are two
 * halves of one format and have to change together. The drawing expects a size that
 * sizeSupported() accepts, since it works on pairs of pixels and rows.
 */
#include "picture.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kl::camsim {

namespace {

struct Yuv {
    uint8_t y, u, v;
};

// 100 % colour bars in limited-range BT.601: white, yellow, cyan, green,
// magenta, red, blue, black.
constexpr std::array<Yuv, 8> bars{{{235, 128, 128},
                                   {210, 16, 146},
                                   {170, 166, 16},
                                   {145, 54, 34},
                                   {106, 202, 222},
                                   {81, 90, 240},
                                   {41, 240, 110},
                                   {16, 128, 128}}};

constexpr uint8_t white = 235;
constexpr uint8_t black = 16;

// 5x7 digits, one byte per row, bit 4 is the leftmost pixel.
constexpr std::array<std::array<uint8_t, 7>, 10> digitFont{{
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e},
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f},
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02},
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e},
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e},
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
}};

// Fills x0..x1-1 and y0..y1-1 after clipping to the frame; an empty rectangle draws nothing.
// Chroma has half the resolution and is rounded outwards, so odd edges would colour a neighbouring
// pixel too.
void fillRect(const I420Frame& f, int x0, int y0, int x1, int y1, Yuv c)
{
    x0 = std::clamp(x0, 0, f.width);
    x1 = std::clamp(x1, 0, f.width);
    y0 = std::clamp(y0, 0, f.height);
    y1 = std::clamp(y1, 0, f.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int y = y0; y < y1; ++y)
        std::memset(f.planes[0] + y * f.strides[0] + x0, c.y, x1 - x0);
    for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
        std::memset(f.planes[1] + y * f.strides[1] + x0 / 2, c.u, (x1 + 1) / 2 - x0 / 2);
        std::memset(f.planes[2] + y * f.strides[2] + x0 / 2, c.v, (x1 + 1) / 2 - x0 / 2);
    }
}

void drawScrollingBars(const I420Frame& f, uint64_t n)
{
    // One bar width per 10 frames: the picture differs clearly between neighbours.
    const int speed = f.width / 80;
    // Multiplied in 64 bits, so that high frame numbers do not overflow. At width 640 the step is
    // 8 pixels, and frame 85 gives 680 % 640 = 40.
    const int shift = static_cast<int>((n * static_cast<uint64_t>(speed)) % static_cast<uint64_t>(f.width));
    const int top = f.height - bandHeight(f.height);
    for (int x = 0; x < f.width; x += 2) {
        // Two pixels share one chroma sample, which follows the left one. Their luma is looked up
        // separately because an odd shift, such as 9 at width 736, puts a bar's edge between them.
        const Yuv c = bars[static_cast<size_t>(((x + shift) % f.width) * 8 / f.width)];
        const Yuv c2 = bars[static_cast<size_t>(((x + 1 + shift) % f.width) * 8 / f.width)];
        for (int y = 0; y < top; ++y) {
            f.planes[0][y * f.strides[0] + x] = c.y;
            f.planes[0][y * f.strides[0] + x + 1] = c2.y;
        }
        for (int y = 0; y < top / 2; ++y) {
            f.planes[1][y * f.strides[1] + x / 2] = c.u;
            f.planes[2][y * f.strides[2] + x / 2] = c.v;
        }
    }
}

void drawNumberBox(const I420Frame& f, uint64_t n)
{
    // A font pixel becomes scale x scale picture pixels: 6 at height 480.
    const int scale = std::max(2, f.height / 80);
    std::string digits = std::to_string(n);
    // Pads to six digits, so 42 shows as 000042; longer numbers widen the box.
    if (digits.size() < 6)
        digits.insert(0, 6 - digits.size(), '0');
    const int margin = scale * 2;
    const int x0 = margin * 2;
    const int y0 = margin * 2;
    // A digit takes 5 columns and a gap, and the last gap is taken off: at scale 6, six digits
    // give 216 + 24 - 6 = 234.
    const int boxW = static_cast<int>(digits.size()) * 6 * scale + margin * 2 - scale;
    const int boxH = 7 * scale + margin * 2;
    fillRect(f, x0 & ~1, y0 & ~1, (x0 + boxW + 1) & ~1, (y0 + boxH + 1) & ~1, {black, 128, 128});
    for (size_t i = 0; i < digits.size(); ++i) {
        const auto& glyph = digitFont[static_cast<size_t>(digits[i] - '0')];
        const int gx = x0 + margin + static_cast<int>(i) * 6 * scale;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph[static_cast<size_t>(row)] & (0x10 >> col))
                    for (int dy = 0; dy < scale; ++dy) {
                        const int y = y0 + margin + row * scale + dy;
                        if (y < f.height)
                            std::memset(f.planes[0] + y * f.strides[0] + gx + col * scale, white,
                                        static_cast<size_t>(std::min(scale, f.width - gx - col * scale)));
                    }
    }
}

void drawBand(const I420Frame& f, uint64_t n)
{
    // Starts again at 0 after 16777216 frames, about 7.8 days at 25 fps, while the digits in the
    // box go on counting.
    const uint32_t number = static_cast<uint32_t>(n & ((1u << counterBits) - 1));
    uint32_t check = 0;
    // Frame 1000 is 0x3e8: 3 + 14 + 8 = 25, which leaves 9.
    for (int d = 0; d < counterBits / 4; ++d)
        check += (number >> (4 * d)) & 0xf;
    check &= 0xf;

    // Cells start out black, which is what the markers 1 and 30 need.
    std::array<bool, bandCells> cells{};
    cells[0] = true;
    cells[bandCells - 1] = true;
    for (int b = 0; b < counterBits; ++b)
        cells[static_cast<size_t>(2 + b)] = (number >> (counterBits - 1 - b)) & 1;
    for (int b = 0; b < 4; ++b)
        cells[static_cast<size_t>(2 + counterBits + b)] = (check >> (3 - b)) & 1;

    const int cellW = f.width / bandCells;
    const int top = f.height - bandHeight(f.height);
    for (int c = 0; c < bandCells; ++c)
        fillRect(f, c * cellW, top, (c + 1) * cellW, f.height, {cells[static_cast<size_t>(c)] ? white : black, 128, 128});
}

} // namespace

int bandHeight(int height)
{
    // Even, so that the band starts on a whole chroma row: 40 at height 480, and 16 for anything
    // below 216.
    return std::max(16, (height / 12) & ~1);
}

bool sizeSupported(int width, int height, std::string& why)
{
    // The 32 cells of the band must fill the width exactly; at 160 they are 5 pixels wide.
    if (width < 160 || width % 32 != 0) {
        why = "width must be a multiple of 32, at least 160";
        return false;
    }
    if (height < 96 || height % 2 != 0) {
        why = "height must be even, at least 96";
        return false;
    }
    return true;
}

void drawFrame(const I420Frame& frame, uint64_t n, Background background)
{
    if (background == Background::ScrollingBars)
        drawScrollingBars(frame, n);
    drawNumberBox(frame, n);
    drawBand(frame, n);
}

// `number` is written only on success. The sizes must be those the frame was drawn with, because
// the position of the cells is worked out from them.
bool readFrameNumber(const uint8_t* luma, int stride, int width, int height, uint32_t& number)
{
    const int bh = bandHeight(height);
    const int top = height - bh;
    const int cellW = width / bandCells;
    std::array<bool, bandCells> cells{};
    for (int c = 0; c < bandCells; ++c) {
        // The middle of each cell: the encoder blurs its edges.
        long sum = 0, n = 0;
        for (int y = top + bh / 4; y < height - bh / 4; ++y)
            for (int x = c * cellW + cellW / 4; x < (c + 1) * cellW - cellW / 4; ++x, ++n)
                sum += luma[y * stride + x];
        // 126 is about halfway between black 16 and white 235. A cell without samples counts as
        // black.
        cells[static_cast<size_t>(c)] = n > 0 && sum > 126 * n;
    }
    if (!cells[0] || cells[1] || cells[bandCells - 2] || !cells[bandCells - 1])
        return false;
    uint32_t value = 0, check = 0;
    for (int b = 0; b < counterBits; ++b)
        value = (value << 1) | cells[static_cast<size_t>(2 + b)];
    for (int b = 0; b < 4; ++b)
        check = (check << 1) | cells[static_cast<size_t>(2 + counterBits + b)];
    uint32_t sum = 0;
    for (int d = 0; d < counterBits / 4; ++d)
        sum += (value >> (4 * d)) & 0xf;
    // One misread cell changes a digit by 1, 2, 4 or 8 and is caught; two swapped digits are not.
    if ((sum & 0xf) != check)
        return false;
    number = value;
    return true;
}

} // namespace kl::camsim
