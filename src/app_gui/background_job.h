#pragma once

#include "core/context.h"

#include <functional>
#include <mutex>
#include <thread>

namespace kl {

// Runs one job at a time on a thread of its own, so that a window keeps
// drawing while a camera is asked or a service restarted. The owner's thread
// starts jobs and collects them; the job's thread calls `wake` as it ends, so
// that an owner asleep in its event loop looks again. What a job writes for
// its owner is the owner's to read once collect() has returned true.
class BackgroundJob {
public:
    using Job = std::function<void(const Context& ctx)>;

    explicit BackgroundJob(std::function<void()> wake);
    // Ends a running job's context and waits for the job.
    ~BackgroundJob();
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // Starts `job` unless one is running or not collected yet; false then, or
    // when no thread can be started.
    bool start(Job job);
    // True once for each job that has ended; its thread is joined by then.
    bool collect();
    bool busy() const { return thread_.joinable(); }

private:
    std::function<void()> wake_;
    std::thread thread_; // owner's thread only
    CancelFunc cancel_;  // owner's thread only
    std::mutex lock_;
    bool ended_ = false; // guarded by lock_
};

} // namespace kl
