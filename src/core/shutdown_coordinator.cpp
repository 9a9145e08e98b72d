#include "shutdown_coordinator.h"

#include "log.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

namespace kl {

namespace {

sigset_t caughtSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGABRT})
        sigaddset(&set, sig);
    return set;
}

void writeStderr(const std::string& line)
{
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

ShutdownCoordinator& ShutdownCoordinator::instance()
{
    static ShutdownCoordinator coordinator;
    return coordinator;
}

std::string ShutdownCoordinator::plainLine(std::string_view text)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line.append(text);
    line += '\n';
    return line;
}

void ShutdownCoordinator::arm()
{
    const sigset_t signals = caughtSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalFd_.reset(signalfd(-1, &signals, SFD_CLOEXEC));
    requestFd_.reset(eventfd(0, EFD_CLOEXEC));
    if (!signalFd_.isValid() || !requestFd_.isValid()) {
        writeStderr(plainLine("run time panic: cannot arm the shutdown coordinator: " + errnoText(errno)));
        _exit(failedStatus);
    }
    // The waiting task ends the process itself, so it is never joined.
    std::thread([this] { waitingTask(); }).detach();
}

void ShutdownCoordinator::registerCleanup(std::function<void()> cleanup)
{
    std::scoped_lock guard(lock_);
    cleanups_.push_front(std::move(cleanup));
}

void ShutdownCoordinator::registerFinalCleanup(std::function<void()> cleanup)
{
    std::scoped_lock guard(lock_);
    finalCleanups_.push_back(std::move(cleanup));
}

void ShutdownCoordinator::runChecked(const std::function<Error()>& run, bool logging)
{
    try {
        const Error err = run();
        if (!err)
            return;
        if (logging)
            writeStderr(plainLine("error: " + err.message()));
    } catch (const std::exception& fault) {
        if (logging)
            writeStderr(plainLine(std::string("run time panic: ") + fault.what()));
    } catch (...) {
        if (logging)
            writeStderr(plainLine("run time panic: unknown exception"));
    }
    requestFailure();
}

void ShutdownCoordinator::requestClose()
{
    request(orderlyStatus);
}

void ShutdownCoordinator::requestFailure()
{
    request(failedStatus);
}

void ShutdownCoordinator::request(int status)
{
    int none = -1;
    if (firstStatus_.compare_exchange_strong(none, status)) {
        const uint64_t one = 1;
        while (::write(requestFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    waitFinished();
    // The waiting task ends the process right after the finished event.
    holdMainThread();
}

void ShutdownCoordinator::reportFault(std::string_view description)
{
    writeStderr(plainLine(std::string("run time panic: ").append(description)));
    // The faulting task may be one the cleanup waits for; do not wait for ever.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        _exit(failedStatus);
    }).detach();
    requestFailure();
}

void ShutdownCoordinator::catchUncaughtFaults()
{
    std::set_terminate([] {
        std::string description = "unknown fault";
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& fault) {
                description = fault.what();
            } catch (...) {
            }
        }
        ShutdownCoordinator::instance().reportFault(description);
    });
}

void ShutdownCoordinator::waitFinished()
{
    std::unique_lock guard(finishedLock_);
    finishedCv_.wait(guard, [this] { return finished_; });
}

void ShutdownCoordinator::holdMainThread()
{
    for (;;)
        pause();
}

void ShutdownCoordinator::waitingTask()
{
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {requestFd_.get(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // A signal settles the status only if no request took the flag before it.
    int none = -1;
    if (fds[0].revents & POLLIN)
        firstStatus_.compare_exchange_strong(none, orderlyStatus);
    const int status = firstStatus_.load();

    {
        std::scoped_lock guard(lock_);
        for (const auto& cleanup : cleanups_)
            cleanup();
        for (const auto& cleanup : finalCleanups_)
            cleanup();
        {
            std::scoped_lock finished(finishedLock_);
            finished_ = true;
        }
        finishedCv_.notify_all();
    }
    // Tasks the cleanup does not wait for may be logging at this moment.
    LogSink::closeForExit();
    _exit(status);
}

} // namespace kl
