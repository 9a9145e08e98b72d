#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kl {

// The durations that rule what the device shows between camera frames.
struct StreamTimes {
    // A placeholder this often while no camera picture comes: applications
    // (browsers after ~10 s) give up on a device that sends nothing.
    std::chrono::milliseconds placeholderEvery{400};
    // A camera quiet this long gets the placeholder in its place.
    std::chrono::milliseconds cameraGap{1000};
    // A camera quiet this long, counted from the start too, ends the stream.
    std::chrono::milliseconds stall{20000};
};

// When a placeholder is due, from the times the camera's frames came. It
// reads no clock: the caller passes the time. Used on one thread (the
// placeholder ticker's).
class FrameSchedule {
public:
    using Clock = std::chrono::steady_clock;

    FrameSchedule(StreamTimes times, Clock::time_point start) : times_(times), start_(start) {}

    struct Step {
        bool placeholder = false; // write one now
        Clock::time_point wakeAt; // when the next placeholder may be due
    };

    // What is due at `now`, given the last camera frame (none yet: nullopt).
    // A placeholder it asks for counts as written at `now`.
    Step at(Clock::time_point now, std::optional<Clock::time_point> lastCamera);

private:
    StreamTimes times_;
    Clock::time_point start_;
    std::optional<Clock::time_point> lastPlaceholder_;
};

// When a camera quiet for `stall` counts as stalled: `stall` after its last
// frame, or after `from` (the stream's start) while none came.
inline FrameSchedule::Clock::time_point stallDeadline(std::optional<FrameSchedule::Clock::time_point> lastCamera,
                                                     FrameSchedule::Clock::time_point from,
                                                     std::chrono::milliseconds stall)
{
    return lastCamera.value_or(from) + stall;
}

// The last line of a stream whose camera was quiet for `stall`.
std::string stallMessage(std::chrono::milliseconds stall);

} // namespace kl
