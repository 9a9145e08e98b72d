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
    // A camera quiet this long after a frame ends the stream.
    std::chrono::milliseconds stall{20000};
    // No camera frame at all this long after the stream's start ends it too:
    // longer than the stall where the start itself is slow (RTSP set-up, the
    // decoder's load on a busy machine).
    std::chrono::milliseconds firstFrame{20000};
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

// When a quiet camera ends the stream: `stall` after its last frame, or
// `firstFrame` after `from` (the stream's start) while none came; `grace`
// later for a watchdog that waits for the main loop to end it first.
inline FrameSchedule::Clock::time_point stallDeadline(std::optional<FrameSchedule::Clock::time_point> lastCamera,
                                                     FrameSchedule::Clock::time_point from, const StreamTimes& times,
                                                     std::chrono::milliseconds grace = {})
{
    return (lastCamera ? *lastCamera + times.stall : from + times.firstFrame) + grace;
}

// The last line of a stream that a quiet camera ended: after its frames
// stopped, or without any.
std::string stallMessage(bool hadFrames, const StreamTimes& times);

} // namespace kl
