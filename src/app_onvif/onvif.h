#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"

#include <chrono>
#include <functional>
#include <string>

namespace kl {

extern const ModuleLogger log_onvif;

// What a check learns of the camera's stream.
struct OnvifStream {
    std::string uri; // with the camera's credentials
    // The frame rate limit of the profile's video encoder configuration;
    // 0 when the camera's answer names none.
    int frameRateLimit = 0;
};

// Receives every stream that a check obtains, changed or not; may wait
// until the streaming manager has taken it.
using OnvifChangeCallback = std::function<void(const OnvifStream& stream)>;

// The task's and the check's durations; tests shorten them.
struct OnvifTimings {
    std::chrono::milliseconds failureTimer = std::chrono::seconds(5);  // timer armed after a failed check
    std::chrono::milliseconds failurePause = std::chrono::seconds(5);  // plain pause before the next check
    std::chrono::milliseconds successTimer = std::chrono::seconds(60); // timer armed after a successful check
    std::chrono::milliseconds requestLimit = std::chrono::seconds(10); // one HTTP exchange, body included
};

// Joins `wg` and starts the task that asks the camera for its stream URI now,
// 60 s after each success and 10 s after each failure, handing each URI to
// `changeCb`, until `ctx` ends. The start values are copied. Fails only when
// the system cannot start a thread.
Error initializeOnvif(const Context& ctx, TaskGroup& wg, const std::string& camIP, const std::string& camUser,
                      const std::string& camPass, OnvifChangeCallback changeCb, const OnvifTimings& timings = {});

// One check: five requests to the camera at `camIP`, then `changeCb` with the
// stream URI carrying the credentials and the profile's frame rate limit.
// `ctx` is not watched: a check always runs to its end.
Error onvifCheckOnce(const Context& ctx, const std::string& camIP, const std::string& camUser,
                     const std::string& camPass, const OnvifChangeCallback& changeCb,
                     const OnvifTimings& timings = {});

} // namespace kl
