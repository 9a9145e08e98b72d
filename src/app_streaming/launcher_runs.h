#pragma once

#include "app_loopback/placeholder.h"

#include <chrono>
#include <mutex>

namespace kl {

// Whether the camera is failing, told from how the stream program's runs
// ended: what the placeholder says to the viewer. A run that ended by itself
// sooner than a healthy run lasts counts as a failure; two in a row mean that
// the camera does not answer. Any other end, or a reset (the stream stopped),
// starts over with "connecting".
//
// Threads: the supervisor's task reports the ends, the streaming manager's
// task resets; both read. Guarded by its own lock.
class LauncherRuns {
public:
    using Duration = std::chrono::steady_clock::duration;

    // `healthyRun`: a run this long had the camera's frames (a run without
    // them ends once the stall timeout has passed).
    explicit LauncherRuns(Duration healthyRun) : healthyRun_(healthyRun) {}

    void ended(bool requested, Duration ranFor);
    void reset();
    PlaceholderMessage message() const;

    // Failed runs in a row from which on the camera counts as not answering.
    static constexpr int failuresToGiveUp = 2;

private:
    const Duration healthyRun_;
    mutable std::mutex lock_;
    int failedInARow_ = 0; // guarded by lock_
};

// The stream program's argument for a message: "connecting" or "unreachable".
const char* messageArgument(PlaceholderMessage message);

} // namespace kl
