#pragma once

#include "frame_output.h"
#include "frame_schedule.h"
#include "stream_options.h"

#include "core/error.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <memory>
#include <string>

namespace kl {

// How a stream ended: the program's exit status and the line that says why.
struct StreamEnd {
    int status = 1; // 0 after SIGTERM or SIGINT, else 1
    std::string message;
    bool firstFrameMissed = false; // no camera frame came within the first-frame window
};

// The bytes of a mapped I420 frame, tightly packed: the frame's own memory
// when its planes already lie so, else a copy in `scratch` row by row.
std::span<const uint8_t> packedI420(const GstVideoFrame& frame, std::vector<uint8_t>& scratch);

// `text` with the password of `uri` masked wherever the address or the
// password's user information shows in it.
std::string withoutPassword(std::string text, const std::string& uri);

// The camera's stream decoded, scaled to the device's size with borders,
// paced and written to the device; ended when no camera frame came for the
// stall limit, or none at all within the first-frame window. gst_init() must have run, and SIGTERM and SIGINT must be blocked in
// every thread. Methods are called on the main thread.
class Stream {
public:
    // `output` writes the device; it may have been writing placeholders already.
    Stream(StreamOptions options, std::string uri, StreamTimes times, std::unique_ptr<FrameOutput> output);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Plays until an error, the end of the stream, a stall or a signal.
    StreamEnd run();
    // The pipeline to NULL on a helper thread, waited for at most `limit`
    // (GStreamer can hang in a state change): the caller ends the program
    // right after, finished or not.
    void stopWithin(std::chrono::milliseconds limit);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace kl
