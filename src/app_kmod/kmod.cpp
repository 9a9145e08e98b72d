#include "kmod.h"

#include "core/format.h"
#include "core/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

namespace kl {

const ModuleLogger log_kmod("kmod");

namespace {

constexpr unsigned moduleTries = 10;
constexpr std::chrono::milliseconds moduleTimeout = std::chrono::seconds(60);

} // namespace

Error prepareKernelModule(const Context& ctx)
{
    if (Error err = executeRmmod(ctx, "v4l2loopback"))
        return err;
    return executeModprobe(ctx, "v4l2loopback", {"video_nr=10", "card_label=\"rtsp camera\"", "exclusive_caps=1"});
}

Error executeRmmod(const Context& ctx, const std::string& moduleName)
{
    return executeRetry(ctx, moduleTries, moduleTimeout, "/sbin/rmmod", {moduleName}, {0, 1});
}

Error executeModprobe(const Context& ctx, const std::string& moduleName, const std::vector<std::string>& moduleParams)
{
    std::vector<std::string> moduleParamsReal{moduleName};
    moduleParamsReal.insert(moduleParamsReal.end(), moduleParams.begin(), moduleParams.end());
    return executeRetry(ctx, moduleTries, moduleTimeout, "/sbin/modprobe", moduleParamsReal, {0});
}

Error executeRetry(const Context& ctx, unsigned ntries, std::chrono::milliseconds tmo, const std::string& binPath,
                   const std::vector<std::string>& params, const std::vector<int>& okCodes,
                   std::chrono::milliseconds pause)
{
    // One deadline for all attempts of this call.
    const WithCancel cmd{ctx, tmo};
    for (unsigned remaining = ntries; remaining > 0; --remaining) {
        Error attemptErr;
        if (cmd.ctx.done()) {
            attemptErr = cmd.ctx.err();
        } else {
            ChildProcess child;
            attemptErr = ChildProcess::spawn({binPath, params, std::nullopt, false}, child);
            if (!attemptErr) {
                ExitStatus status;
                Error waitErr;
                {
                    std::stop_callback killOnEnd(cmd.ctx.stopToken(), [&child] { child.kill(); });
                    waitErr = child.wait(status);
                }
                if (waitErr) {
                    attemptErr = waitErr;
                } else if (status.success()
                           || std::find(okCodes.begin(), okCodes.end(), status.exitCode()) != okCodes.end()) {
                    cmd.cancel();
                    return {};
                } else {
                    log_kmod.errorf("%s exit ret=%v, err=%w", binPath, status.exitCode(), Error(status.describe()));
                    std::this_thread::sleep_for(pause);
                    continue;
                }
            }
        }
        log_kmod.errorf("%s err=%w", binPath, attemptErr);
        std::this_thread::sleep_for(pause);
    }
    cmd.cancel();
    return Error("restart retry count exceeded");
}

} // namespace kl
