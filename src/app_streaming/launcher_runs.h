#pragma once

#include "app_loopback/placeholder.h"

#include <chrono>
#include <mutex>

namespace kl {

// What a launcher told the service of its run over its link (launcher_link.h).
struct RunReport {
    bool camera = false;           // it wrote a camera frame
    bool firstFrameMissed = false; // it ended for want of a first camera frame within its window
};

// What the next stream program's run is to be told, from how the runs before
// it ended:
//  - whether the camera is failing, for the placeholder's text: a run that
//    ended by itself sooner than a healthy run lasts, or without a first
//    camera frame, counts as a failure; two in a row mean that the camera does
//    not answer. Any other end, or a reset (the stream stopped), starts over
//    with "connecting".
//  - how long it waits for the camera's first frame: a run that ended without
//    one is followed by one that waits twice as long, up to a bound, so that
//    a start slower than the first window (RTSP set-up and the decoder's load
//    on a busy machine) ends in a picture rather than in restarts that each
//    begin cold. A run that had camera frames, or a reset, starts over.
//
// Threads: the supervisor's task reports the ends, the streaming manager's
// task resets; both read. Guarded by its own lock.
class LauncherRuns {
public:
    using Duration = std::chrono::steady_clock::duration;

    // `healthyRun`: a run this long had the camera's frames (a run without
    // them ends once the stall timeout has passed). The first-frame window
    // starts at `firstWindow` and grows to at most `longestWindow`.
    explicit LauncherRuns(Duration healthyRun, std::chrono::milliseconds firstWindow = defaultFirstWindow,
                          std::chrono::milliseconds longestWindow = defaultLongestWindow)
        : healthyRun_(healthyRun), firstWindow_(firstWindow), longestWindow_(longestWindow), window_(firstWindow)
    {
    }

    void ended(bool requested, Duration ranFor, RunReport report = {});
    void reset();
    PlaceholderMessage message() const;
    std::chrono::milliseconds firstFrameWindow() const;

    // Failed runs in a row from which on the camera counts as not answering.
    static constexpr int failuresToGiveUp = 2;
    // As long as the stall after a frame: what an RTSP camera needs on a
    // desktop (UDP's fall-back to TCP, a key frame interval of seconds).
    static constexpr std::chrono::milliseconds defaultFirstWindow{20000};
    // 20, 40, 80, then 120 s: a start more than six times slower than the
    // first window still gets the picture after three restarts (140 s), and a
    // camera that stopped sending without closing its connection is tried
    // anew at least every two minutes.
    static constexpr std::chrono::milliseconds defaultLongestWindow{120000};

private:
    const Duration healthyRun_;
    const std::chrono::milliseconds firstWindow_;
    const std::chrono::milliseconds longestWindow_;
    mutable std::mutex lock_;
    int failedInARow_ = 0;             // guarded by lock_
    std::chrono::milliseconds window_; // guarded by lock_
};

// The stream program's argument for a message: "connecting" or "unreachable".
const char* messageArgument(PlaceholderMessage message);

} // namespace kl
