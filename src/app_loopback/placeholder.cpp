#include "placeholder.h"

#include "text_bitmaps.h"

#include <algorithm>
#include <cmath>

namespace kl {

namespace {

// Luma levels (BT.601, video range) of a dark slate picture with light ink.
constexpr float backgroundCentre = 56;
constexpr float backgroundCorner = 44;
constexpr float signLuma = 150;
constexpr float textLuma = 212;
// A faint cool tint, the same everywhere: the ink takes it on as light grey-blue.
constexpr uint8_t tintU = 132;
constexpr uint8_t tintV = 125;

struct Plane {
    uint8_t* pixels;
    int width;
    int height;

    void blend(int x, int y, float luma, float coverage) const
    {
        if (coverage <= 0)
            return;
        uint8_t& p = pixels[static_cast<size_t>(y) * width + x];
        p = static_cast<uint8_t>(std::lround(p + (luma - p) * std::min(coverage, 1.0f)));
    }
};

// A gentle fall-off from the middle to the corners; a sum of a column and a
// row term, so the whole frame costs one addition per pixel. An ordered
// dither keeps its few luma steps from showing as rings.
void fillBackground(const Plane& y)
{
    static constexpr float bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const float depth = backgroundCentre - backgroundCorner;
    std::vector<float> column(static_cast<size_t>(y.width));
    for (int x = 0; x < y.width; ++x) {
        const float u = (x + 0.5f) / y.width * 2 - 1;
        column[static_cast<size_t>(x)] = backgroundCentre - depth / 2 * u * u;
    }
    for (int row = 0; row < y.height; ++row) {
        const float v = (row + 0.5f) / y.height * 2 - 1;
        const float rowTerm = -depth / 2 * v * v;
        const float* dither = bayer[row % 4];
        uint8_t* out = y.pixels + static_cast<size_t>(row) * y.width;
        for (int x = 0; x < y.width; ++x)
            out[x] = static_cast<uint8_t>(column[static_cast<size_t>(x)] + rowTerm + (dither[x % 4] + 0.5f) / 16);
    }
}

// Signed distances in pixels: negative inside.
float roundedBox(float px, float py, float cx, float cy, float halfW, float halfH, float radius)
{
    const float qx = std::fabs(px - cx) - halfW + radius;
    const float qy = std::fabs(py - cy) - halfH + radius;
    const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float circle(float px, float py, float cx, float cy, float radius)
{
    return std::hypot(px - cx, py - cy) - radius;
}

// Coverage of a pixel by a shape whose edge is `distance` away from its centre.
float coverage(float distance)
{
    return std::clamp(0.5f - distance, 0.0f, 1.0f);
}

struct CameraSign {
    float cx, cy;       // the body's centre
    float bodyH, bodyW;

    float top() const { return cy - bodyH * 0.5f - bodyH * 0.2f; }
    float bottom() const { return cy + bodyH * 0.5f; }

    // A rounded body with a hump on top, a lens ring and a small window, as one
    // light shape with dark cut-outs.
    void draw(const Plane& y, float background) const
    {
        const int x0 = std::max(0, static_cast<int>(cx - bodyW / 2) - 2);
        const int x1 = std::min(y.width, static_cast<int>(cx + bodyW / 2) + 3);
        const int y0 = std::max(0, static_cast<int>(top()) - 2);
        const int y1 = std::min(y.height, static_cast<int>(bottom()) + 3);
        const float lensY = cy + bodyH * 0.04f;
        for (int row = y0; row < y1; ++row)
            for (int col = x0; col < x1; ++col) {
                const float px = col + 0.5f, py = row + 0.5f;
                const float body = std::min(
                    roundedBox(px, py, cx, cy, bodyW / 2, bodyH / 2, bodyH * 0.18f),
                    roundedBox(px, py, cx, cy - bodyH * 0.5f, bodyW * 0.2f, bodyH * 0.2f, bodyH * 0.08f));
                y.blend(col, row, signLuma, coverage(body));
                y.blend(col, row, background, coverage(circle(px, py, cx, lensY, bodyH * 0.33f)));
                y.blend(col, row, signLuma, coverage(circle(px, py, cx, lensY, bodyH * 0.21f)));
                y.blend(col, row, background,
                        coverage(circle(px, py, cx + bodyW * 0.33f, cy - bodyH * 0.26f, bodyH * 0.065f)));
            }
    }
};

// Resampling weights from `from` samples to `to` with a tent filter that
// widens when shrinking, so small frames average the glyphs instead of
// dropping their strokes.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights; // count[i] weights per output sample, in order
};

Taps taps(int from, int to)
{
    Taps t;
    const float ratio = static_cast<float>(from) / to;
    const float support = std::max(1.0f, ratio);
    for (int i = 0; i < to; ++i) {
        const float centre = (i + 0.5f) * ratio - 0.5f;
        const int lo = std::max(0, static_cast<int>(std::ceil(centre - support)));
        const int hi = std::min(from - 1, static_cast<int>(std::floor(centre + support)));
        float sum = 0;
        const size_t start = t.weights.size();
        for (int j = lo; j <= hi; ++j) {
            const float w = std::max(0.0f, 1 - std::fabs(j - centre) / support);
            t.weights.push_back(w);
            sum += w;
        }
        for (size_t k = start; k < t.weights.size(); ++k)
            t.weights[k] = sum > 0 ? t.weights[k] / sum : 0;
        t.first.push_back(lo);
        t.count.push_back(hi - lo + 1);
    }
    return t;
}

// Blends the text, scaled to `width` x `height`, into the luma at (left, top).
void drawText(const Plane& y, const detail::TextBitmap& text, int left, int top, int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    const Taps across = taps(text.width, width);
    const Taps down = taps(text.height, height);

    std::vector<float> rows(static_cast<size_t>(text.height) * width);
    for (int r = 0; r < text.height; ++r) {
        const uint8_t* in = text.alpha + static_cast<size_t>(r) * text.width;
        float* out = rows.data() + static_cast<size_t>(r) * width;
        const float* w = across.weights.data();
        for (int x = 0; x < width; ++x) {
            float sum = 0;
            for (int k = 0; k < across.count[static_cast<size_t>(x)]; ++k)
                sum += *w++ * in[across.first[static_cast<size_t>(x)] + k];
            out[x] = sum;
        }
    }

    const float* w = down.weights.data();
    for (int r = 0; r < height; ++r) {
        const int n = down.count[static_cast<size_t>(r)];
        const int first = down.first[static_cast<size_t>(r)];
        const int row = top + r;
        if (row >= 0 && row < y.height)
            for (int x = 0; x < width; ++x) {
                const int col = left + x;
                if (col < 0 || col >= y.width)
                    continue;
                float sum = 0;
                for (int k = 0; k < n; ++k)
                    sum += w[k] * rows[static_cast<size_t>(first + k) * width + x];
                y.blend(col, row, textLuma, sum / 255);
            }
        w += n;
    }
}

} // namespace

std::vector<uint8_t> placeholderFrame(VideoSize size, PlaceholderMessage message)
{
    std::vector<uint8_t> frame(size.frameBytes());
    const size_t lumaBytes = static_cast<size_t>(size.width) * size.height;
    const Plane luma{frame.data(), size.width, size.height};
    fillBackground(luma);
    std::fill(frame.begin() + static_cast<long>(lumaBytes), frame.begin() + static_cast<long>(lumaBytes * 5 / 4),
              tintU);
    std::fill(frame.begin() + static_cast<long>(lumaBytes * 5 / 4), frame.end(), tintV);

    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    // Both messages at one size, grown with the frame and never beyond the
    // rendered height; on the smallest frames the longer line fills the width.
    const detail::TextBitmap& longest = detail::connectingText.width > detail::cameraNotRespondingText.width
                                            ? detail::connectingText
                                            : detail::cameraNotRespondingText;
    const float fits = w * 0.92f * longest.height / longest.width;
    const float textH = std::min({w * 0.03f + 6, fits, static_cast<float>(longest.height)});
    const float scale = textH / longest.height;

    const detail::TextBitmap& text =
        message == PlaceholderMessage::Connecting ? detail::connectingText : detail::cameraNotRespondingText;
    const int textW = static_cast<int>(std::lround(text.width * scale));
    const int textRows = static_cast<int>(std::lround(text.height * scale));

    const float bodyH = h * 0.16f;
    const float gap = bodyH * 0.38f;
    const float block = bodyH * 1.2f + gap + textRows;
    const float blockTop = (h - block) / 2 - h * 0.02f;
    const CameraSign sign{w / 2, blockTop + bodyH * 0.7f, bodyH, bodyH * 1.45f};
    const float centre = static_cast<float>(luma.pixels[static_cast<size_t>(sign.cy) * size.width + size.width / 2]);
    sign.draw(luma, centre);
    drawText(luma, text, (size.width - textW) / 2, static_cast<int>(std::lround(sign.bottom() + gap)), textW,
             textRows);
    return frame;
}

} // namespace kl
