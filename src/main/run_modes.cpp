#include "run_modes.h"

#include "app_filewatch/filewatch.h"
#include "app_kmod/kmod.h"
#include "app_loopback/loopback_device.h"
#include "app_loopback/placeholder_writer.h"
#include "app_onvif/onvif.h"
#include "app_streaming/streaming_manager.h"
#include "common_settings/settings.h"
#include "core/log.h"
#include "core/shutdown_coordinator.h"

#include <unistd.h>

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
    // Said before any step: as another user the module steps and the
    // launcher's change of user would each fail with a reason of their own.
    if (::geteuid() != 0)
        return Error("the streaming service needs root (to load v4l2loopback and run the stream program as its "
                     "own user): run it as root, or as systemd's kinolink.service");
    if (MySettings.LoadModule) {
        if (Error err = prepareKernelModule(ctx))
            return err;
    } else {
        log_kmod.info("LoadModule is false: v4l2loopback is left as it is");
    }

    // The device, its placeholder writer and the manager live as long as the
    // process, and go in the reverse order: the writer's thread before the
    // descriptor it writes.
    static LoopbackDevice device;
    static std::unique_ptr<PlaceholderWriter> placeholder;
    static std::unique_ptr<StreamingManager> owner;
    // Opened before the watch starts: the service's own open is no application's.
    const VideoSize size = parseVideoSize(MySettings.VideoSize).value_or(defaultVideoSize);
    if (Error err = LoopbackDevice::open(MySettings.DstDevice, size, device))
        return err;
    // Once the launcher was reaped and the tasks ended.
    ShutdownCoordinator::instance().registerFinalCleanup([] { device.giveBack(); });
    placeholder = std::make_unique<PlaceholderWriter>(device);

    StreamingManagerOptions options;
    options.output = {device.fd(), size, placeholder.get(), device.oneReader()};
    auto [manager, err] = NewStreamingManager(ctx, wg, std::move(options));
    if (err)
        return err;
    // The tasks reach the manager through streamMgr.
    owner = std::move(manager);
    streamMgr = owner.get();

    streamMgr->SetVideoDevice(MySettings.DstDevice);
    streamMgr->SetStreamLatency(std::chrono::milliseconds(MySettings.StreamLatency));

    if (Error watchErr = initializeFileWatch(ctx, wg, MySettings.DstDevice,
                                             {[] { streamMgr->Acquire(); }, [] { streamMgr->Release(); },
                                              [] { streamMgr->Recount(); }}))
        return watchErr;

    const OnvifCamera camera{MySettings.CameraIP, MySettings.CameraUsername, MySettings.CameraPassword, size,
                             MySettings.CameraProfile};
    return initializeOnvif(ctx, wg, camera, [](const OnvifStream& stream) {
        streamMgr->SetSourceURI(stream.uri, stream.frameRateLimit);
    });
}

} // namespace kl
