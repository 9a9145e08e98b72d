#include "run_modes.h"

#include "app_filewatch/filewatch.h"
#include "app_kmod/kmod.h"
#include "app_onvif/onvif.h"
#include "app_streaming/streaming_manager.h"
#include "common_settings/settings.h"
#include "core/log.h"

#include <chrono>
#include <memory>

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

Error runCameraApp(const Context& ctx, TaskGroup& wg)
{
    if (MySettings.LoadModule) {
        if (Error err = prepareKernelModule(ctx))
            return err;
    } else {
        log_kmod.info("LoadModule is false: v4l2loopback is left as it is");
    }

    auto [manager, err] = NewStreamingManager(ctx, wg);
    if (err)
        return err;
    // The manager lives as long as the process; the tasks reach it through streamMgr.
    static std::unique_ptr<StreamingManager> owner;
    owner = std::move(manager);
    streamMgr = owner.get();

    streamMgr->SetVideoDevice(MySettings.DstDevice);
    streamMgr->SetStreamLatency(std::chrono::milliseconds(MySettings.StreamLatency));

    if (Error watchErr = initializeFileWatch(ctx, wg, MySettings.DstDevice,
                                             {[] { streamMgr->Acquire(); }, [] { streamMgr->Release(); },
                                              [] { streamMgr->Recount(); }}))
        return watchErr;

    return initializeOnvif(ctx, wg, MySettings.CameraIP, MySettings.CameraUsername, MySettings.CameraPassword,
                           [](const OnvifStream& stream) {
                               streamMgr->SetSourceURI(stream.uri, stream.frameRateLimit);
                           });
}

} // namespace kl
