#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The size of the frames the loopback device offers. Its frames are I420
// (V4L2 "YU12"): a full-size luma plane, then two chroma planes of half the
// width and half the height.
struct VideoSize {
    int width = 1280;
    int height = 720;

    // Bytes of one I420 frame: what every write to the device carries.
    size_t frameBytes() const { return static_cast<size_t>(width) * height * 3 / 2; }
    // "1280x720".
    std::string text() const;

    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// The device's size when the settings name none.
inline constexpr VideoSize defaultVideoSize{1280, 720};

// "WIDTHxHEIGHT" when it is one of the sizes browsers look for on a camera
// (libwebrtc, and so Firefox, tries 13 fixed sizes and keeps only exact
// matches); anything else is nullopt.
std::optional<VideoSize> parseVideoSize(std::string_view text);

// The sizes parseVideoSize takes, as "128x96, 160x120, …, 1920x1080".
std::string videoSizesText();

} // namespace kl
