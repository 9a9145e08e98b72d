#pragma once

#include "frame_output.h"
#include "frame_schedule.h"

#include <chrono>
#include <functional>
#include <thread>

namespace kl {

// Keeps the device fed while the camera is quiet, on a thread of its own: the
// main loop can block for many seconds inside a GStreamer state change (seen
// on a loaded machine), and browsers drop a camera after ten seconds without
// a frame. The same thread bounds such a block: once the camera has been quiet
// for the stall limit and `grace` more, `overdue` runs on it, once (the
// program ends there, as the main loop would have done on its own).
class PlaceholderTicker {
public:
    PlaceholderTicker(FrameOutput& output, StreamTimes times, std::chrono::milliseconds grace,
                      std::function<void()> overdue);
    // Stops and joins the thread.
    ~PlaceholderTicker() = default;
    PlaceholderTicker(const PlaceholderTicker&) = delete;
    PlaceholderTicker& operator=(const PlaceholderTicker&) = delete;

private:
    std::jthread thread_; // asked to stop and joined when destroyed
};

} // namespace kl
