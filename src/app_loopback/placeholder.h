#pragma once

#include "core/video_size.h"

#include <cstdint>
#include <vector>

namespace kl {

// What the placeholder picture tells the viewer.
enum class PlaceholderMessage {
    Connecting,       // "Подключение к камере…": no camera picture yet
    CameraNotResponding, // "Камера не отвечает": the camera has failed for a while
};

// One I420 frame of `size` (size.frameBytes() bytes): a calm still picture
// with a camera sign and the message, for the times the camera's own picture
// is not there. Costs a few milliseconds at 1920x1080: callers that show it
// again and again keep the frame, as PlaceholderWriter does.
std::vector<uint8_t> placeholderFrame(VideoSize size, PlaceholderMessage message);

} // namespace kl
