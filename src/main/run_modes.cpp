#include "run_modes.h"

#include "app_kmod/kmod.h"
#include "core/log.h"

namespace kl {

std::function<void()> shutdownCleanup(CancelFunc cancelRoot, TaskGroup& wg)
{
    return [cancelRoot, &wg] {
        log_root.info("shutdown requested");
        cancelRoot();
        wg.wait();
        log_root.info("app finished");
    };
}

Error runCameraApp(const Context& ctx, TaskGroup&)
{
    if (Error err = prepareKernelModule(ctx))
        return err;
    return {};
}

} // namespace kl
