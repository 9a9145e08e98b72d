#include "video_size.h"

#include <array>
#include <charconv>

namespace kl {

namespace {

// The sizes that libwebrtc's V4L2 capture asks a device for, smallest first;
// all have an even width and height, as I420 needs.
constexpr std::array<VideoSize, 13> browserSizes = {{
    {128, 96}, {160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}, {704, 576},
    {800, 600}, {960, 720}, {1024, 768}, {1280, 720}, {1440, 1080}, {1920, 1080},
}};

std::optional<int> number(std::string_view digits)
{
    if (digits.empty() || digits.front() < '0' || digits.front() > '9')
        return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string VideoSize::text() const
{
    return std::to_string(width) + "x" + std::to_string(height);
}

std::optional<VideoSize> parseVideoSize(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
    const size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos)
        return std::nullopt;
    const std::optional<int> width = number(text.substr(0, x));
    const std::optional<int> height = number(text.substr(x + 1));
    if (!width || !height)
        return std::nullopt;
    for (const VideoSize& size : browserSizes)
        if (size.width == *width && size.height == *height)
            return size;
    return std::nullopt;
}

std::string videoSizesText()
{
    std::string text;
    for (const VideoSize& size : browserSizes)
        text += (text.empty() ? "" : ", ") + size.text();
    return text;
}

} // namespace kl
