#include "streaming_manager.h"

#include "core/one_shot_timer.h"

namespace kl {

const ModuleLogger log_streaming("streaming");

StreamingManager* streamMgr = nullptr;

std::pair<std::unique_ptr<StreamingManager>, Error> NewStreamingManager(const Context& ctx, TaskGroup& wg,
                                                                        StreamingManagerOptions options)
{
    auto [wpm, err] = NewWorkerProcessMgr("streamWkr", options.launcherPath, ctx, wg, options.workerTimings);
    if (err)
        return {nullptr, err};
    return {std::make_unique<StreamingManager>(StreamingManager::Key{}, ctx, wg, std::move(wpm), options.timings),
            Error{}};
}

StreamingManager::StreamingManager(Key, const Context& ctx, TaskGroup& wg, std::unique_ptr<WorkerProcessMgr> wpm,
                                   StreamingTimings timings)
    : log("streamMgr"), parentCtx(ctx), parentWg(wg), curSettings{"", "/dev/video10"}, wpm(std::move(wpm)),
      timings(timings), life(ctx), task([this] { workerProcess(); })
{
}

StreamingManager::~StreamingManager()
{
    life.cancel();
    if (task.joinable())
        task.join();
    // wpm goes next: its own destructor kills and reaps a child that still runs.
}

void StreamingManager::send(StreamingManagerCommand command)
{
    commandCh.send(life.ctx, command); // dropped when the context ends first
}

template <class T>
void StreamingManager::setSetting(T StreamingSettings::*field, T value)
{
    {
        std::scoped_lock guard(settingsLock);
        curSettings.*field = std::move(value);
    }
    send(StreamingManagerCommand::Nop);
}

void StreamingManager::SetSourceURI(std::string uri, int cameraFrameRate)
{
    {
        // Both at once: a change of both restarts a running pipeline once.
        std::scoped_lock guard(settingsLock);
        curSettings.srcUri = std::move(uri);
        curSettings.cameraFrameRate = cameraFrameRate;
    }
    send(StreamingManagerCommand::Nop);
}

void StreamingManager::SetVideoDevice(std::string dev)
{
    setSetting(&StreamingSettings::dstDev, std::move(dev));
}

void StreamingManager::SetStreamLatency(std::chrono::milliseconds latency)
{
    setSetting(&StreamingSettings::latency, latency);
}

void StreamingManager::Acquire()
{
    log_streaming.debug("request acquire");
    send(StreamingManagerCommand::Acquire);
}

void StreamingManager::Release()
{
    log_streaming.debug("request release");
    send(StreamingManagerCommand::Release);
}

void StreamingManager::workerProcess()
{
    using Cmd = StreamingManagerCommand;
    OneShotTimer shutdownTmr(timings.firstCheck);
    for (;;) {
        // 1. The next event.
        auto event = commandCh.receive(life.ctx, shutdownTmr);
        Cmd cmd = Cmd::Nop;
        bool checkReferences = false;
        if (event.kind == decltype(event)::Done)
            break;
        if (event.kind == decltype(event)::Message) {
            cmd = *event.message;
            log.debugf("got command=%s", cmd);
        } else {
            log.debug("checkreferences timer fired");
            checkReferences = true;
        }

        // 2. The command's own effect.
        bool tryStart = false;
        switch (cmd) {
        case Cmd::Start: tryStart = true; break;
        case Cmd::Acquire:
            ++referenceCount;
            tryStart = true;
            break;
        case Cmd::Release:
            if (referenceCount > 0)
                --referenceCount;
            break;
        default: break;
        }

        // 3. A settings change restarts a running pipeline.
        StreamingSettings settings;
        {
            std::scoped_lock guard(settingsLock);
            settings = curSettings;
        }
        if (!settings.Equals(prevSettings)) {
            log.debug("updating settings");
            if (wpm->IsRunning())
                tryStart = true;
        }

        // 4. The activation, or the stop on invalid settings.
        if (tryStart) {
            if (settings.IsValid()) {
                wpm->Activate(pipelineCmd(settings));
                prevSettings = settings;
                cmd = Cmd::ResetTimeout;
            } else {
                log.errorf("invalid settings %+v", settings);
                cmd = Cmd::Stop;
            }
        }

        // 5. The timer's reference check overrides what came before.
        if (checkReferences) {
            if (referenceCount < 2) {
                log_streaming.debugf("stopping stream, ref=%v", referenceCount);
                cmd = Cmd::Stop;
            } else {
                log.debugf("running with clients, ref=%v", referenceCount);
                cmd = Cmd::ResetTimeout;
            }
        }

        // 6. The action.
        if (cmd == Cmd::ResetTimeout) {
            shutdownTmr.reset(timings.recheck);
        } else if (cmd == Cmd::Stop) {
            shutdownTmr.stop();
            wpm->Deactivate();
            prevSettings = settings;
        }
    }
    log.debug("parentctx done");
    wpm->Deactivate();
    shutdownTmr.stop();
}

} // namespace kl
