/*
 * Checks placeholder frames by measuring their pixels instead of comparing them with stored
 * images. For each size in a table, both messages are rendered and must differ in luma; then
 * luma() gathers brightness figures over regions given as fractions of the frame, so the same
 * limits apply at 128x96 and at 1920x1080. Chroma is checked as one range over the rest of the
 * buffer. A second test renders one frame twice and expects equal bytes.
 */
#include "app_loopback/placeholder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kl {
namespace {

const char* const browserSizes[] = {"128x96",  "160x120", "176x144",  "320x240",  "352x288",   "640x480",  "704x576",
                                    "800x600", "960x720", "1024x768", "1280x720", "1440x1080", "1920x1080"};

struct Region {
    int x0, y0, x1, y1; // half-open
};

// `min` and `max` start at opposite ends, so the first pixel counted sets both.
struct LumaStats {
    int min = 255, max = 0;
    long bright = 0; // pixels of sign or text ink
    long pixels = 0;
};

LumaStats luma(const std::vector<uint8_t>& frame, VideoSize size, Region r)
{
    LumaStats s;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            // The luma plane comes first in the frame, one byte per pixel in rows of `width`
            // bytes, so no chroma offset is needed.
            const int v = frame[static_cast<size_t>(y) * size.width + x];
            s.min = std::min(s.min, v);
            s.max = std::max(s.max, v);
            // 110 lies between the 70 allowed in the corners and the 150 the text must reach, so
            // background does not count as ink.
            s.bright += v > 110;
            ++s.pixels;
        }
    return s;
}

TEST(PlaceholderTest, EveryBrowserSizeShowsSignAndTextOnACalmBackground)
{
    for (const char* text : browserSizes) {
        SCOPED_TRACE(text);
        const std::optional<VideoSize> parsed = parseVideoSize(text);
        ASSERT_TRUE(parsed);
        const VideoSize size = *parsed;
        const int w = size.width, h = size.height;
        const size_t lumaBytes = static_cast<size_t>(w) * h;

        const std::vector<uint8_t> connecting = placeholderFrame(size, PlaceholderMessage::Connecting);
        const std::vector<uint8_t> notResponding = placeholderFrame(size, PlaceholderMessage::CameraNotResponding);
        // The exact size is asserted, not just expected, because the pixel reads below index the
        // buffer without a bounds check.
        ASSERT_EQ(connecting.size(), size.frameBytes());
        ASSERT_EQ(notResponding.size(), size.frameBytes());
        EXPECT_FALSE(std::equal(connecting.begin(), connecting.begin() + static_cast<long>(lumaBytes),
                                notResponding.begin()))
            << "the messages differ in what the viewer reads";

        for (const auto& [name, frame] : {std::pair{"connecting", &connecting}, {"not responding", &notResponding}}) {
            SCOPED_TRACE(name);
            // The corners: dark, and flat but for the dither of the fall-off.
            const int cw = std::max(4, w / 16), ch = std::max(4, h / 16);
            for (const Region corner : {Region{0, 0, cw, ch}, Region{w - cw, 0, w, ch}, Region{0, h - ch, cw, h},
                                        Region{w - cw, h - ch, w, h}}) {
                const LumaStats s = luma(*frame, size, corner);
                EXPECT_GE(s.min, 30);
                EXPECT_LE(s.max, 70);
                EXPECT_LE(s.max - s.min, 4);
            }
            // The sign in the upper middle, the text in the lower middle; each has ink.
            const LumaStats sign = luma(*frame, size, {w / 3, h / 4, w * 2 / 3, h / 2});
            const LumaStats line = luma(*frame, size, {w / 8, h / 2, w * 7 / 8, h * 3 / 4});
            // The sign must cover over a tenth of its region: at 128x96 that is 43 x 24 = 1032
            // pixels, so at least 104 bright ones. Thin text gets the much lower share of 1/200.
            EXPECT_GT(sign.bright, sign.pixels / 10);
            EXPECT_GT(line.bright, line.pixels / 200);
            EXPECT_GE(line.max, 150) << "the text is light on dark";
            // The text fits: the outermost columns have no ink.
            const int edge = std::max(2, w / 64);
            EXPECT_EQ(luma(*frame, size, {0, 0, edge, h}).bright, 0);
            EXPECT_EQ(luma(*frame, size, {w - edge, 0, w, h}).bright, 0);
            // Chroma: one faint tint, nearly grey.
            const auto [lo, hi] = std::minmax_element(frame->begin() + static_cast<long>(lumaBytes), frame->end());
            EXPECT_GE(*lo, 120);
            EXPECT_LE(*hi, 136);
        }
    }
}

TEST(PlaceholderTest, SameInputGivesTheSameFrame)
{
    const VideoSize size{320, 240};
    EXPECT_EQ(placeholderFrame(size, PlaceholderMessage::CameraNotResponding),
              placeholderFrame(size, PlaceholderMessage::CameraNotResponding));
}

} // namespace
} // namespace kl
