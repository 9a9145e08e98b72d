// The picture: its frame number survives a round trip through the band, and
// neighbouring frames differ.
#include "picture.h"

#include <gtest/gtest.h>

#include <vector>

namespace kl::camsim {
namespace {

// Owns the three planes of one picture; 320x240 takes 76,800 luma bytes and 19,200 for each chroma
// plane. Members are initialised in declaration order, so `u` must stay before `v`, which takes
// its size. frame() points into the vectors and is valid only while the Image lives.
struct Image {
    Image(int w, int h) : width(w), height(h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {}
    I420Frame frame() { return {{y.data(), u.data(), v.data()}, {width, width / 2, width / 2}, width, height}; }
    int width, height;
    std::vector<uint8_t> y, u, v;
};

TEST(Picture, FrameNumberReadsBackFromTheBand)
{
    const struct {
        const char* name;
        int width, height;
        uint64_t n;
    } cases[] = {
        {"first frame", 320, 240, 0},
        {"small picture", 160, 96, 1},
        {"all bits set", 640, 480, (1u << 24) - 1},
        {"past 24 bits wraps", 320, 240, (uint64_t{1} << 24) + 5},
        {"odd-looking number", 1280, 720, 0xa5a5a5},
    };
    for (const auto& c : cases) {
        // The band has to read back whatever lies behind it, so each number is drawn over both
        // backgrounds.
        for (Background bg : {Background::ScrollingBars, Background::Source}) {
            Image img(c.width, c.height);
            drawFrame(img.frame(), c.n, bg);
            uint32_t got = 0;
            ASSERT_TRUE(readFrameNumber(img.y.data(), img.width, img.width, img.height, got)) << c.name;
            // The band keeps only the low counterBits bits; with 24 of them, 2^24 + 5 reads back
            // as 5.
            EXPECT_EQ(got, c.n % (1u << counterBits)) << c.name;
        }
    }
}

TEST(Picture, NeighbouringFramesDifferAndTheSameFrameIsTheSame)
{
    Image a(320, 240), b(320, 240), c(320, 240);
    drawFrame(a.frame(), 41, Background::ScrollingBars);
    drawFrame(b.frame(), 42, Background::ScrollingBars);
    drawFrame(c.frame(), 41, Background::ScrollingBars);
    EXPECT_EQ(a.y, c.y);
    size_t differing = 0;
    for (size_t i = 0; i < a.y.size(); ++i)
        differing += a.y[i] != b.y[i];
    // The bars move: more than the digits and the band change.
    EXPECT_GT(differing, a.y.size() / 20);
}

TEST(Picture, ABlankOrBrokenBandDoesNotRead)
{
    Image img(320, 240);
    uint32_t got = 0;
    std::fill(img.y.begin(), img.y.end(), 16);
    EXPECT_FALSE(readFrameNumber(img.y.data(), 320, 320, 240, got)) << "black";
    std::fill(img.y.begin(), img.y.end(), 235);
    EXPECT_FALSE(readFrameNumber(img.y.data(), 320, 320, 240, got)) << "white";

    drawFrame(img.frame(), 1234, Background::ScrollingBars);
    // Flip one bit cell of the number: the check sum no longer fits.
    const int cell = 320 / bandCells, top = 240 - bandHeight(240);
    for (int y = top; y < 240; ++y)
        for (int x = 20 * cell; x < 21 * cell; ++x)
            img.y[size_t(y) * 320 + x] ^= 0xff;
    EXPECT_FALSE(readFrameNumber(img.y.data(), 320, 320, 240, got));
}

TEST(Picture, SupportedSizes)
{
    std::string why;
    EXPECT_TRUE(sizeSupported(320, 240, why));
    EXPECT_TRUE(sizeSupported(1920, 1080, why));
    // 330 is even and lies between two widths that pass, so it fails on a rule about the width
    // itself and not on range.
    EXPECT_FALSE(sizeSupported(330, 240, why));
    EXPECT_FALSE(sizeSupported(320, 241, why));
    EXPECT_FALSE(sizeSupported(128, 96, why));
}

} // namespace
} // namespace kl::camsim
