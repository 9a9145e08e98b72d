#pragma once

// The simulated camera's RTSP side on gst-rtsp-server: a live H.264 stream of
// the picture of picture.h, behind the camera's user name and password.

#include "core/error.h"
#include "picture.h"

#include <memory>
#include <string>

namespace kl::camsim {

struct StreamOptions {
    int width = 640;
    int height = 480;
    int fpsNum = 25;
    int fpsDen = 1;
    // "bars" for the simulator's own moving bars, else a videotestsrc pattern name.
    std::string picture = "bars";
    // False: the SPS carries no VUI timing info, as from cameras that send no frame rate.
    bool timingInfo = true;
    int bitrateKbps = 0; // 0: chosen from the frame size
};

struct RtspOptions {
    std::string address = "127.0.0.1";
    int port = 8554;
    std::string path = "/live";
    std::string user = "admin";   // empty: no authentication
    std::string password = "tulbo";
    bool digest = true;           // false: HTTP Basic
    std::string transport = "any"; // "udp", "tcp" or "any"
    int pauseAfterSeconds = 0;    // fault: after this long a new stream stops sending ...
    int pauseForSeconds = 0;      // ... for this long (0: never)
};

// The launch line of the stream's pipeline, up to the payloader.
std::string streamLaunchLine(const StreamOptions& stream);

// Serves the stream on the GLib main context of the calling thread; the
// caller runs a GLib main loop. Not thread-safe: use from that thread only.
class RtspCamera {
public:
    RtspCamera();
    ~RtspCamera();
    RtspCamera(const RtspCamera&) = delete;
    RtspCamera& operator=(const RtspCamera&) = delete;

    Error start(const RtspOptions& rtsp, const StreamOptions& stream);
    // The URI without credentials, for example rtsp://127.0.0.1:8554/live.
    std::string uri() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Writes frames `first`..`last` of the picture as raw I420 to `fd`, exactly
// as the live stream draws them before encoding.
Error renderFrames(const StreamOptions& stream, uint64_t first, uint64_t last, int fd);

} // namespace kl::camsim
