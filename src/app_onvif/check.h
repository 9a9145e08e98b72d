#pragma once

// The check and the task behind the public interface, with what tests and
// the benchmark choose beyond it.

#include "onvif.h"

#include <functional>

namespace kl::onvif {

struct CheckOptions {
    OnvifTimings timings;
    // Whether the requests of one check share a connection the camera keeps
    // open. Off: against a camera that writes an answer's head and body apart
    // without TCP_NODELAY, every reused connection waits for a delayed ACK
    // (about 40 ms a request, see bench/onvif-bench), while a new connection
    // on the camera's network costs one round trip.
    bool reuseConnections = false;
    // Ends the requests early when it ends; the service's checks leave it at
    // the background context and always run to their end.
    Context cancel;
};

Error checkOnce(const OnvifCamera& camera, const OnvifChangeCallback& changeCb, const CheckOptions& options);

// Called by the task where a test needs to act at one point of its cycle.
struct TaskProbe {
    std::function<void()> pauseBegins; // right before the plain pause after a failure
};

// Fails only when no thread can be started.
Error startTask(const Context& ctx, TaskGroup& wg, const OnvifCamera& camera, OnvifChangeCallback changeCb,
                const OnvifTimings& timings, TaskProbe probe);

} // namespace kl::onvif
