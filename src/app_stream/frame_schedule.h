#pragma once

#include <chrono>
#include <optional>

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

// When a placeholder is due and when the camera counts as stalled, from the
// times the camera's frames came. It reads no clock: the caller passes the
// time. Used on one thread (the placeholder ticker's).
class FrameSchedule {
public:
    using Clock = std::chrono::steady_clock;

    FrameSchedule(StreamTimes times, Clock::time_point start) : times_(times), start_(start) {}

    struct Step {
        bool placeholder = false; // write one now
        bool stalled = false;     // the camera has been quiet for times.stall
        Clock::time_point wakeAt; // when the next step may be due
    };

    // What is due at `now`, given the last camera frame (none yet: nullopt).
    // A placeholder it asks for counts as written at `now`.
    Step at(Clock::time_point now, std::optional<Clock::time_point> lastCamera);

private:
    StreamTimes times_;
    Clock::time_point start_;
    std::optional<Clock::time_point> lastPlaceholder_;
};

} // namespace kl
