#pragma once

#include "frame_output.h"
#include "frame_schedule.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace kl {

// Keeps the device fed while the camera is quiet, on a thread of its own: the
// main loop can block for many seconds inside a GStreamer state change (seen
// on a loaded machine), and browsers drop a camera after ten seconds without
// a frame. The same thread bounds such a block: once the stream runs
// (startStallClock) and the camera has been quiet for the stall limit (or
// the first-frame window, before its first frame) and `grace` more, or when
// the stream has not started within `startup`, `overdue` runs on it, once,
// with the line that says why and whether the first-frame window passed (the
// program ends there, as the main loop would have done on its own).
// Thread-safe.
class PlaceholderTicker {
public:
    PlaceholderTicker(FrameOutput& output, StreamTimes times, std::chrono::milliseconds grace,
                      std::chrono::milliseconds startup,
                      std::function<void(std::string_view why, bool firstFrameMissed)> overdue);
    // Stops and joins the thread.
    ~PlaceholderTicker();
    PlaceholderTicker(const PlaceholderTicker&) = delete;
    PlaceholderTicker& operator=(const PlaceholderTicker&) = delete;

    // The stall counts from now on: GStreamer's own start, which can take
    // longer than the stall limit on a busy machine, is not the camera's.
    void startStallClock();

private:
    void run(std::stop_token stop);

    FrameOutput& output_;
    const StreamTimes times_;
    const std::chrono::milliseconds grace_;
    const std::chrono::milliseconds startup_;
    const std::function<void(std::string_view why, bool firstFrameMissed)> overdue_;

    std::mutex lock_;
    std::condition_variable_any wake_;                    // signalled under lock_ when stallFrom_ is set
    std::optional<FrameSchedule::Clock::time_point> stallFrom_; // guarded by lock_

    std::jthread thread_; // last: starts after the fields above exist
};

} // namespace kl
