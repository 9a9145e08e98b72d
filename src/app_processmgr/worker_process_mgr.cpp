#include "worker_process_mgr.h"

#include "core/format.h"
#include "core/process.h"

#include <stop_token>

namespace kl {

namespace {

using Clock = std::chrono::steady_clock;

// One child's membership in the task group, from just before its start until it has been reaped.
class GroupMembership {
public:
    explicit GroupMembership(TaskGroup& wg) : wg_(wg) { wg_.add(); }
    ~GroupMembership() { wg_.done(); }
    GroupMembership(const GroupMembership&) = delete;
    GroupMembership& operator=(const GroupMembership&) = delete;

private:
    TaskGroup& wg_;
};

} // namespace

std::pair<std::unique_ptr<WorkerProcessMgr>, Error> NewWorkerProcessMgr(std::string id, std::string executablePath,
                                                                        const Context& ctx, TaskGroup& wg,
                                                                        WorkerTimings timings, WorkerChildSetup setup)
{
    return {std::make_unique<WorkerProcessMgr>(WorkerProcessMgr::Key{}, id, std::move(executablePath), ctx, wg, timings,
                                               std::move(setup)),
            Error{}};
}

WorkerProcessMgr::WorkerProcessMgr(Key, const std::string& id, std::string executablePath, const Context& ctx,
                                   TaskGroup& wg, WorkerTimings timings, WorkerChildSetup setup)
    : log(sprintf("p-%s", id)), executablePath(std::move(executablePath)), childSetup(std::move(setup)), rootWg(wg),
      rootCtx(ctx), timings(timings), life(ctx), task([this] { workerProcess(); })
{
}

WorkerProcessMgr::~WorkerProcessMgr()
{
    life.cancel();
    if (task.joinable())
        task.join();
    // timerCallbacks joins its threads; each ends with `life`.
}

void WorkerProcessMgr::workerProcess()
{
    scheduleStart(timings.restartDelay);
    for (;;) {
        // A request that meets the cancellation is not started any more.
        const std::optional<StartRequest> request = startupRequestCh.receive(life.ctx);
        if (!request || life.ctx.done()) {
            log.debug("rootctx done");
            break;
        }
        // Applications open the device again and again while the camera
        // fails; each open would otherwise start a child that fails at once.
        if (restartPause && !request->endsPause)
            continue;
        restartPause = false;
        if (!startAndWait())
            break;
    }
    log.debug("worker process exit");
}

bool WorkerProcessMgr::startAndWait()
{
    WithCancel process(life.ctx);
    ChildCommand command;
    std::vector<CancelFunc> redundant;
    bool present;
    {
        // Taking the command line and setting the handle in one step means that an
        // Activate that finds no handle always has its command line started later.
        std::scoped_lock guard(stateLock);
        currentCmdLine = nextCmdLine;
        present = currentCmdLine.has_value();
        if (present) {
            command = *currentCmdLine;
            processCtxCancelFunc = process.cancel;
            redundant.assign(pendingActivations.begin(), pendingActivations.end());
            redundant.insert(redundant.end(), pendingStarts.begin(), pendingStarts.end());
        }
    }
    if (!present) {
        log.debug("cmd line not set");
        return true;
    }
    enum class Outcome { RootDone, StartFailed, Ended };
    Outcome outcome = Outcome::Ended;
    bool requested = false;
    Error startErr;
    const Clock::time_point startTime = Clock::now();
    {
        // Counted from before the start, and no start once the root has ended:
        // a shutdown that cancels the root and then waits for the group cannot
        // miss a child.
        // However this start ends, its process context is cancelled, its
        // handle and child withdrawn, and only then, with the child reaped,
        // the group told (the membership, the first member, goes last).
        struct EndOfStart {
            GroupMembership counted;
            WorkerProcessMgr& mgr;
            WithCancel& process;
            bool told = false;      // beforeStart was called
            bool requested = false; // the end was asked for
            Clock::time_point startTime{};
            ~EndOfStart()
            {
                process.cancel();
                mgr.clearStarted();
                if (told && mgr.childSetup.afterEnd)
                    mgr.childSetup.afterEnd(requested, Clock::now() - startTime);
            }
        } endOfStart{GroupMembership(rootWg), *this, process};

        if (life.ctx.done()) {
            outcome = Outcome::RootDone;
        } else {
            // This start uses the newest command line: Activate's requests need not wait
            // for its end, and its end schedules the next start.
            for (const CancelFunc& withdraw : redundant)
                withdraw();

            SpawnOptions options;
            options.path = executablePath;
            options.args = std::move(command.args);
            options.input = std::move(command.input);
            options.env = std::vector<std::string>{"LANG=C"};
            // This thread lives as long as the child may: the child dies with it, and so
            // with the program even when it is killed.
            options.killWithParentThread = true;
            options.credentials = childSetup.runAs;
            options.inheritFd = childSetup.inheritFd;
            if (childSetup.beforeStart) {
                std::vector<std::string> extra = childSetup.beforeStart();
                options.args.insert(options.args.end(), extra.begin(), extra.end());
            }
            UniqueFD startFd = childSetup.startFd ? childSetup.startFd() : UniqueFD();
            options.inheritFd4 = startFd.get();
            endOfStart.told = true;
            endOfStart.startTime = Clock::now();

            log.debug("starting");
            ChildProcess child;
            if (Error err = ChildProcess::spawn(options, child)) {
                outcome = Outcome::StartFailed;
                startErr = std::move(err);
            } else {
                startFd.reset(); // the child's copy is the only one now
                {
                    std::scoped_lock guard(stateLock);
                    childPid = child.pid();
                }
                ExitStatus status;
                Error waitErr;
                {
                    // Cancelling the process context, directly or through the root, kills the child at once.
                    std::stop_callback killer(process.ctx.stopToken(), [&child] { child.kill(); });
                    waitErr = child.wait(status);
                }
                if (waitErr)
                    log.errorf("wait failed, err=%s", waitErr);
                else if (!status.success())
                    log.warningf("exited err=%s, stderr=%s", status.describe(), ""); // the child writes to our stderr itself
                // A cancelled context means the end was asked for, not the child's own.
                requested = process.ctx.done();
                endOfStart.requested = requested;
            }
        }
    }
    if (outcome == Outcome::RootDone) {
        log.debug("rootctx done");
        return false;
    }
    if (outcome == Outcome::StartFailed) {
        // Logged once nothing of the start is left, as a caller may check right after the line.
        log.errorf("start failed, err=%s", startErr);
        scheduleStart(timings.failedStartDelay, true);
        return true;
    }

    if (life.ctx.done())
        return false;
    if (requested) {
        scheduleStart(timings.restartDelay);
    } else if (Clock::now() < startTime + timings.tooFastThreshold) {
        log.warning("process restarting too fast, waiting 5 secs");
        scheduleStart(timings.tooFastDelay, true);
    } else {
        scheduleStart(timings.restartDelay);
    }
    return true;
}

void WorkerProcessMgr::clearStarted()
{
    std::scoped_lock guard(stateLock);
    processCtxCancelFunc.reset();
    childPid = 0;
}

void WorkerProcessMgr::scheduleStart(WorkerTimings::Duration delay, bool pause)
{
    // Each request is handed over on its own, never merged with another; a
    // start that begins before it is handed over withdraws it, as that
    // start's own end schedules the next. Without that, every start brought
    // about by Activate during a wait left one more request behind, and each
    // started a child at once after the next end (no wait, and a thread more).
    auto request = std::make_shared<WithCancel>(life.ctx);
    std::list<CancelFunc>::iterator pending;
    {
        std::scoped_lock guard(stateLock);
        pending = pendingStarts.insert(pendingStarts.end(), request->cancel);
    }
    restartPause = pause;
    timerCallbacks.spawn([this, delay, pause, request, pending](std::stop_token) {
        if (sleepFor(request->ctx, delay))
            startupRequestCh.send(request->ctx, StartRequest{pause});
        std::scoped_lock guard(stateLock);
        pendingStarts.erase(pending);
    });
}

void WorkerProcessMgr::Activate(std::vector<std::string> cmdLine, std::optional<std::string> input)
{
    const WithCancel request(life.ctx);
    bool handOver = false;
    bool same = false;
    std::optional<CancelFunc> cancel;
    std::list<CancelFunc>::iterator pending;
    {
        std::scoped_lock guard(stateLock);
        nextCmdLine = ChildCommand{std::move(cmdLine), std::move(input)};
        cancel = processCtxCancelFunc;
        if (!cancel) {
            handOver = true;
            pending = pendingActivations.insert(pendingActivations.end(), request.cancel);
        } else {
            same = currentCmdLine == nextCmdLine;
        }
    }
    if (handOver) {
        log.info("request start");
        startupRequestCh.send(request.ctx, StartRequest{});
        std::scoped_lock guard(stateLock);
        pendingActivations.erase(pending);
        return;
    }
    if (same)
        return;
    log.info("request restart");
    (*cancel)();
}

void WorkerProcessMgr::Deactivate()
{
    log.info("request deactivate");
    std::optional<CancelFunc> cancel;
    {
        std::scoped_lock guard(stateLock);
        nextCmdLine.reset();
        cancel = processCtxCancelFunc;
    }
    if (cancel)
        (*cancel)();
}

bool WorkerProcessMgr::IsRunning() const
{
    std::scoped_lock guard(stateLock);
    return currentCmdLine.has_value() && processCtxCancelFunc.has_value();
}

pid_t WorkerProcessMgr::RunningPid() const
{
    std::scoped_lock guard(stateLock);
    return childPid;
}

} // namespace kl
