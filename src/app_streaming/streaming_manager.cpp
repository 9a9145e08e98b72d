#include "streaming_manager.h"

#include "device_users.h"
#include "launcher_identity.h"
#include "launcher_link.h"

#include "app_loopback/placeholder_writer.h"
#include "core/one_shot_timer.h"

#include <unistd.h>

namespace kl {

const ModuleLogger log_streaming("streaming");

StreamingManager* streamMgr = nullptr;

std::pair<std::unique_ptr<StreamingManager>, Error> NewStreamingManager(const Context& ctx, TaskGroup& wg,
                                                                        StreamingManagerOptions options)
{
    // A run that lasted past the stall timeout with some margin had the camera's frames.
    const std::chrono::milliseconds stall = options.timings.launcherStall;
    auto runs = std::make_shared<LauncherRuns>(stall + std::chrono::seconds(10), stall);
    WorkerChildSetup setup;
    if (options.launcherUnprivileged && geteuid() == 0)
        setup.runAs = launcherCredentials();
    setup.inheritFd = options.output.deviceFd;
    // One writer at a time: a launcher that writes the device has a link to
    // the service over which it asks for the device and gives it back
    // (launcher_link.h). Each launcher is told how long to wait for the
    // camera's first frame and what its own placeholder is to say meanwhile.
    PlaceholderWriter* const placeholder = options.output.placeholder;
    struct StartLink {
        std::unique_ptr<LauncherLink> link;
        UniqueFD launcherEnd;
        bool withoutLink = false; // the writer stood back for the whole run
    };
    auto start = std::make_shared<StartLink>(); // the supervisor's task only
    setup.beforeStart = [placeholder, runs, start, device = options.output.deviceFd] {
        if (device >= 0) {
            if (Error err = LauncherLink::open(placeholder, start->link, start->launcherEnd)) {
                // Without a link the launcher writes from its start to its reap.
                log_streaming.errorf("the launcher runs without a link, err=%w", err);
                start->withoutLink = placeholder != nullptr;
                if (start->withoutLink)
                    placeholder->setLauncherRunning(true);
            }
        }
        return streamStartArgs(runs->firstFrameWindow(), runs->message(), start->link != nullptr);
    };
    setup.startFd = [start] { return std::move(start->launcherEnd); };
    setup.afterEnd = [placeholder, runs, start](bool requested, std::chrono::steady_clock::duration ranFor) {
        const RunReport report = start->link ? start->link->finish() : RunReport{};
        start->link.reset();
        runs->ended(requested, ranFor, report);
        if (placeholder)
            placeholder->setMessage(runs->message());
        if (std::exchange(start->withoutLink, false))
            placeholder->setLauncherRunning(false);
    };
    auto [wpm, err] = NewWorkerProcessMgr("streamWkr", options.launcherPath, ctx, wg, options.workerTimings,
                                          std::move(setup));
    if (err)
        return {nullptr, err};
    return {std::make_unique<StreamingManager>(StreamingManager::Key{}, ctx, wg, std::move(wpm), options.timings,
                                               std::move(options.scanUsers), options.output, std::move(runs)),
            Error{}};
}

StreamingManager::StreamingManager(Key, const Context& ctx, TaskGroup& wg, std::unique_ptr<WorkerProcessMgr> wpm,
                                   StreamingTimings timings, DeviceUsersScan scanUsers, StreamOutput output,
                                   std::shared_ptr<LauncherRuns> runs)
    : log("streamMgr"), parentCtx(ctx), parentWg(wg), curSettings{"", "/dev/video10"}, wpm(std::move(wpm)),
      scanUsers(std::move(scanUsers)), output(output), runs(std::move(runs)), timings(timings), life(ctx),
      task([this] { workerProcess(); })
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

void StreamingManager::Recount()
{
    send(StreamingManagerCommand::Recount);
}

std::optional<int> StreamingManager::countApplications(const StreamingSettings& settings)
{
    if (!scanUsers)
        return std::nullopt;
    DeviceUsers users;
    if (Error err = scanUsers(settings.dstDev, wpm->RunningPid(), users)) {
        log.warningf("device users not counted, err=%w", err);
        return std::nullopt;
    }
    // The launcher holds the service's descriptor, not an open of its own: only applications count.
    const auto counted = static_cast<unsigned>(users.applications);
    if (counted != referenceCount) {
        log.warningf("users of %s corrected from %v to %v", settings.dstDev, referenceCount, counted);
        referenceCount = counted;
    }
    return users.applications;
}

void StreamingManager::activate(const StreamingSettings& settings)
{
    wpm->Activate(streamArgs(settings, output.size, timings.launcherStall), streamInput(settings));
    activated = true;
    prevSettings = settings;
}

void StreamingManager::setWanted(bool value)
{
    if (wanted == value)
        return;
    wanted = value;
    if (!wanted)
        runs->reset();
    if (output.placeholder) {
        if (!wanted)
            output.placeholder->setMessage(runs->message());
        output.placeholder->setWanted(wanted);
    }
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
            if (referenceCount > 0 && output.oneReader)
                log.info("an application opened the device while another holds it: this v4l2loopback lets one "
                         "application at a time read it, and may refuse the second one");
            ++referenceCount;
            tryStart = true;
            break;
        case Cmd::Release:
            if (referenceCount > 0)
                --referenceCount;
            break;
        default: break;
        }

        // 3. A settings change restarts a running launcher, and starts one
        // for an application that waits for the camera's address.
        StreamingSettings settings;
        {
            std::scoped_lock guard(settingsLock);
            settings = curSettings;
        }
        if (!settings.Equals(prevSettings)) {
            log.debug("updating settings");
            if (wpm->IsRunning() || (wanted && !activated))
                tryStart = true;
        }

        // Events were lost: the count is set from who holds the device, and
        // a holder that nothing runs for gets the launcher (a close is left
        // to the timer's check, as for any close).
        if (cmd == Cmd::Recount) {
            const std::optional<int> applications = countApplications(settings);
            if (applications.value_or(0) > 0 && !activated)
                tryStart = true;
        }

        // 4. The activation. Without a valid address the application keeps
        // the device and sees the placeholder; the launcher starts as soon as
        // the address comes, and the timer's check stops waiting once nobody
        // holds the device.
        if (tryStart) {
            const bool wasActivated = activated;
            setWanted(true);
            if (settings.IsValid()) {
                activate(settings);
            } else {
                log.errorf("invalid settings %+v", settings);
                if (activated) {
                    wpm->Deactivate();
                    activated = false;
                }
                prevSettings = settings;
            }
            // The check comes a full period after the stream begins and then
            // once a period: were every open to put it off, a stream of opens
            // would keep it from ever running.
            if (cmd != Cmd::ResetTimeout)
                cmd = (activated && !wasActivated) || !shutdownTmr.armed() ? Cmd::ResetTimeout : Cmd::Nop;
        }

        // 5. The timer's reference check overrides what came before. It goes
        // by the applications that hold the device, from the process table:
        // lost events leave the count wrong for good; the count decides only
        // when the table cannot be read.
        if (checkReferences) {
            const std::optional<int> applications = countApplications(settings);
            const bool held = applications ? *applications > 0 : referenceCount >= 1;
            if (!held) {
                log_streaming.debugf("stopping stream, ref=%v", referenceCount);
                cmd = Cmd::Stop;
            } else {
                log.debugf("running with clients, ref=%v", referenceCount);
                cmd = Cmd::ResetTimeout;
                // A holder whose launcher was stopped (events were lost) gets it back.
                setWanted(true);
                if (!activated && settings.IsValid())
                    activate(settings);
            }
        }

        // 6. The action.
        if (cmd == Cmd::ResetTimeout) {
            shutdownTmr.reset(timings.recheck);
        } else if (cmd == Cmd::Stop) {
            shutdownTmr.stop();
            wpm->Deactivate();
            activated = false;
            setWanted(false);
            prevSettings = settings;
        }
    }
    log.debug("parentctx done");
    wpm->Deactivate();
    setWanted(false);
    shutdownTmr.stop();
}

} // namespace kl
