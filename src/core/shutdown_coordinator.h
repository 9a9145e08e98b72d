#pragma once

#include "core/error.h"
#include "core/unique_fd.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>

namespace kl {

// Ends the process in order. Once armed it catches SIGINT, SIGHUP, SIGTERM and
// SIGABRT; the first of a caught signal, a close request or a failure request
// runs the registered cleanups once, on the coordinator's own waiting task, and
// ends the process with status 0 (signal, close) or 1 (failure).
// One process-wide instance; thread-safe.
class ShutdownCoordinator {
public:
    static constexpr int orderlyStatus = 0;
    static constexpr int failedStatus = 1;

    static ShutdownCoordinator& instance();

    // Blocks the caught signals in the calling thread, which every later thread
    // inherits, and starts the waiting task. Call before any other thread exists.
    void arm();

    // Cleanups run newest first.
    void registerCleanup(std::function<void()> cleanup);
    // Runs after every cleanup above (once the tasks have ended), oldest first.
    void registerFinalCleanup(std::function<void()> cleanup);

    // Runs `run` on the calling thread. Returns when it succeeds; when it fails
    // or throws, writes the failure or fault line (if `logging`) and ends the
    // process with status 1.
    void runChecked(const std::function<Error()>& run, bool logging);

    [[noreturn]] void requestClose();
    [[noreturn]] void requestFailure();
    // A fault outside the run function: the fault line, then a failure request.
    // Ends the process within a few seconds even when the cleanup cannot finish.
    [[noreturn]] void reportFault(std::string_view description);
    [[noreturn]] void holdMainThread();

    // Makes an exception that escapes any task a fault reported here.
    void catchUncaughtFaults();

    // The coordinator's own plain line: "YYYY/MM/DD HH:MM:SS <text>".
    static std::string plainLine(std::string_view text);

private:
    ShutdownCoordinator() = default;
    [[noreturn]] void request(int status);
    void waitFinished();
    [[noreturn]] void waitingTask();

    std::mutex lock_;
    std::list<std::function<void()>> cleanups_;      // guarded by lock_, newest first
    std::list<std::function<void()>> finalCleanups_; // guarded by lock_, oldest first

    // The once-flag of close requests, failure requests and signals: the exit
    // status of the first of them, or -1 before any.
    std::atomic<int> firstStatus_{-1};
    UniqueFD requestFd_; // eventfd the requests write to
    UniqueFD signalFd_;

    std::mutex finishedLock_;
    std::condition_variable finishedCv_;
    bool finished_ = false; // guarded by finishedLock_
};

} // namespace kl
