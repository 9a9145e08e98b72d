#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

#include <chrono>
#include <string>
#include <vector>

namespace kl {

extern const ModuleLogger log_kmod;

// Removes v4l2loopback and loads it again with the service's fixed parameters
// (/dev/video10, card label "rtsp camera", exclusive caps). The device keeps
// the owner and mode udev gives it: the service opens it, and the launcher
// only inherits that descriptor. Runs on the start sequence's thread and may
// take up to about 140 s.
Error prepareKernelModule(const Context& ctx);

Error executeRmmod(const Context& ctx, const std::string& moduleName);
Error executeModprobe(const Context& ctx, const std::string& moduleName, const std::vector<std::string>& moduleParams);

// Runs `binPath` with `params` until one attempt succeeds (exit status 0, or
// one of `okCodes`) or `ntries` attempts failed. One deadline `tmo` covers all
// attempts together; a running attempt is killed when it passes or `ctx` ends.
// Every failed attempt is followed by a plain pause of `pause`.
Error executeRetry(const Context& ctx, unsigned ntries, std::chrono::milliseconds tmo, const std::string& binPath,
                   const std::vector<std::string>& params, const std::vector<int>& okCodes,
                   std::chrono::milliseconds pause = std::chrono::seconds(1));

} // namespace kl
