#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/hand_over.h"
#include "core/log.h"
#include "core/process.h"
#include "core/task_group.h"
#include "core/task_set.h"
#include "core/unique_fd.h"

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kl {

// What a child is started with: its arguments after argument zero and, when
// set, the text on its standard input.
struct ChildCommand {
    std::vector<std::string> args;
    std::optional<std::string> input;

    friend bool operator==(const ChildCommand&, const ChildCommand&) = default;
};

// Absent differs from an empty list of arguments: an empty list is started.
using CommandLine = std::optional<ChildCommand>;

// What every child of a supervisor gets besides its command.
struct WorkerChildSetup {
    std::optional<Credentials> runAs; // none: as this process
    int inheritFd = -1;               // given to each child as its descriptor 3; -1: none
    // Called on the supervisor's task right before each start; what it
    // returns is put after the command's arguments of that start alone (what
    // a child is to know of the runs before it).
    std::function<std::vector<std::string>()> beforeStart;
    // Called on the supervisor's task right after beforeStart: a descriptor
    // that the child of that start alone gets as its descriptor 4 (with
    // inheritFd set). The supervisor closes its own copy once the child is
    // started, so that the descriptor's other end sees the child's end.
    // An invalid one: no descriptor 4.
    std::function<UniqueFD()> startFd;
    // Called on the supervisor's task once the child of a start has been
    // reaped, or its start failed: whether the end was asked for (Deactivate,
    // a new command, shutdown) and how long the child ran.
    std::function<void(bool requested, std::chrono::steady_clock::duration ranFor)> afterEnd;
};

// The supervisor's delays. The defaults are the product's; tests shorten them.
struct WorkerTimings {
    using Duration = std::chrono::steady_clock::duration;

    Duration restartDelay = std::chrono::seconds(0);      // first start, requested end, long run
    Duration failedStartDelay = std::chrono::seconds(1);  // after a start failed
    Duration tooFastDelay = std::chrono::seconds(5);      // after a child ended by itself too soon
    Duration tooFastThreshold = std::chrono::seconds(10); // a child ending by itself sooner is too fast
};

class WorkerProcessMgr;

// Creates a supervisor whose logger is "p-" + id and starts its task. Its
// children get `setup`. The error is always empty.
std::pair<std::unique_ptr<WorkerProcessMgr>, Error> NewWorkerProcessMgr(std::string id, std::string executablePath,
                                                                        const Context& ctx, TaskGroup& wg,
                                                                        WorkerTimings timings = {},
                                                                        WorkerChildSetup setup = {});

// Keeps one child process running with the command line it was last given:
// starts it on request, restarts it whenever it ends, restarts it at once when
// the command line changes, and stops it on request.
//
// Threads: the supervisor's task (workerProcess, on the thread this object
// owns) is the only one that starts, waits for and restarts children; each
// delayed start request waits on a short-lived thread of its own. Activate,
// Deactivate and IsRunning may be called from any thread. A child lives at
// most as long as the supervisor's thread (it is killed when that thread
// ends), and is counted in the task group while it runs.
//
// Lifetime: the task ends when the root context is cancelled or the object is
// destroyed; a running child is killed with SIGKILL and reaped first. The
// object must not be destroyed while another thread is inside one of its
// operations.
class WorkerProcessMgr {
    struct StartRequest {
        bool endsPause = false; // the request scheduled at the end of a restart pause
    };

public:
    // Lets only NewWorkerProcessMgr construct.
    class Key {
        friend std::pair<std::unique_ptr<WorkerProcessMgr>, Error> NewWorkerProcessMgr(std::string, std::string,
                                                                                       const Context&, TaskGroup&,
                                                                                       WorkerTimings, WorkerChildSetup);
        Key() = default;
    };

    WorkerProcessMgr(Key, const std::string& id, std::string executablePath, const Context& ctx, TaskGroup& wg,
                     WorkerTimings timings, WorkerChildSetup setup);
    ~WorkerProcessMgr();
    WorkerProcessMgr(const WorkerProcessMgr&) = delete;
    WorkerProcessMgr& operator=(const WorkerProcessMgr&) = delete;

    // Asks that a child run with `cmdLine` and, when set, `input` on its
    // standard input. When no child is starting or running, waits until the
    // supervisor's task takes the start request, a start with this command
    // begins, or the root context is cancelled. A change of either restarts a
    // running child. After a child ended by itself too soon, or a start
    // failed, the next start waits for the end of that pause whatever
    // Activate is called with meanwhile; the start then takes the newest
    // command line.
    void Activate(std::vector<std::string> cmdLine, std::optional<std::string> input = std::nullopt);
    // Asks that no child run; never waits for the child.
    void Deactivate();
    // True from the moment a start begins until its child has ended.
    bool IsRunning() const;
    // The running child's process id; 0 while none runs or one is being started.
    pid_t RunningPid() const;

private:
    void workerProcess();
    // One start request: starts the child with the next command line, waits
    // for it and schedules the restart. False once the task is to end.
    bool startAndWait();
    // Withdraws the process handle and the child's pid of the start that ended.
    void clearStarted();
    // A start request `delay` from now. A pause holds every other request
    // back until its own is handed over.
    void scheduleStart(WorkerTimings::Duration delay, bool pause = false);

    const ModuleLogger log;
    const std::string executablePath;
    const WorkerChildSetup childSetup;
    CommandLine currentCmdLine; // guarded by stateLock; written only by the supervisor's task
    CommandLine nextCmdLine;    // guarded by stateLock
    HandOver<StartRequest> startupRequestCh;
    TaskGroup& rootWg;
    const Context rootCtx;
    std::optional<CancelFunc> processCtxCancelFunc; // guarded by stateLock
    pid_t childPid = 0;                             // guarded by stateLock; 0: no child running
    mutable std::mutex stateLock;

    const WorkerTimings timings;
    // The supervisor's task only: a restart pause runs, and requests taken
    // meanwhile start nothing (their command line is in nextCmdLine).
    bool restartPause = false;
    // Ends with rootCtx or with this object: the task, its requests and children.
    const WithCancel life;
    // Withdraw handles of Activate's start requests still being handed over;
    // a start that begins with their command line makes them redundant.
    std::list<CancelFunc> pendingActivations; // guarded by stateLock
    // Withdraw handles of delayed start requests not handed over yet.
    std::list<CancelFunc> pendingStarts; // guarded by stateLock
    TaskSet timerCallbacks;                   // one thread per delayed start request
    std::jthread task;                        // workerProcess; last, so it starts after everything above
};

} // namespace kl
