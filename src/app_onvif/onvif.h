#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"
#include "core/video_size.h"

#include <chrono>
#include <functional>
#include <string>

namespace kl {

extern const ModuleLogger log_onvif;

// The camera that the checks ask, as the settings name it.
struct OnvifCamera {
    std::string ip = {}; // "host" or "host:port"
    std::string user = {};
    std::string password = {};
    // The device's frame size: the check takes the smallest profile at least
    // this large in both dimensions, else the largest one.
    VideoSize videoSize = defaultVideoSize;
    // A profile token that overrides that choice when the camera has it.
    std::string profileToken = {};
};

// What a check learns of the camera's stream.
struct OnvifStream {
    std::string uri; // with the camera's credentials
    // The frame rate limit of the chosen profile's video encoder
    // configuration; 0 when the camera's answer names none.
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
Error initializeOnvif(const Context& ctx, TaskGroup& wg, const OnvifCamera& camera, OnvifChangeCallback changeCb,
                      const OnvifTimings& timings = {});

// One check: five requests to the camera, then `changeCb` with the chosen
// profile's stream URI carrying the credentials and its frame rate limit.
// Where the camera asks for HTTP authentication, the requests answer it with
// Digest, or with Basic only when the camera offers nothing else.
// `ctx` is not watched: a check always runs to its end.
Error onvifCheckOnce(const Context& ctx, const OnvifCamera& camera, const OnvifChangeCallback& changeCb,
                     const OnvifTimings& timings = {});

// The kinds of a failed check, for telling a user what went wrong; found with
// Error::is, while the error's text stays what the log shows.
const Error& errCameraUnreachable(); // nothing answered at the address: refused, timed out, no such host
const Error& errCameraNotOnvif();    // an answer that is no ONVIF one (an HTTP error, not SOAP)
const Error& errCameraLogin();       // the camera refused the user name or password (SOAP or HTTP)
const Error& errCameraFault();       // any other SOAP fault of the camera
const Error& errCameraAddress();     // the address itself is not usable

// One check like onvifCheckOnce that ends early when `ctx` ends, failing with
// errCanceled(): the settings window tries typed values with it. `out` gets
// the stream with the credentials.
Error onvifTryCamera(const Context& ctx, const OnvifCamera& camera, OnvifStream& out,
                     const OnvifTimings& timings = {});

} // namespace kl
