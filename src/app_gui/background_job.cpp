/*
 * start() clears ended_ and launches the thread, which sets it under lock_ before calling wake_;
 * collect() joins only once it is set, which makes room for the next start().
 */
#include "background_job.h"

#include <system_error>

namespace kl {

BackgroundJob::BackgroundJob(std::function<void()> wake) : wake_(std::move(wake)) {}

BackgroundJob::~BackgroundJob()
{
    cancel_();
    if (thread_.joinable())
        thread_.join();
}

bool BackgroundJob::start(Job job)
{
    if (thread_.joinable())
        return false;
    {
        std::lock_guard guard(lock_);
        ended_ = false;
    }
    WithCancel scope{Context{}};
    cancel_ = scope.cancel;
    try {
        thread_ = std::thread([this, job = std::move(job), ctx = scope.ctx] {
            job(ctx);
            {
                std::lock_guard guard(lock_);
                ended_ = true;
            }
            if (wake_)
                wake_();
        });
    } catch (const std::system_error&) {
        // thread_ was not assigned, so busy() stays false and the owner may call start() again.
        return false;
    }
    return true;
}

bool BackgroundJob::collect()
{
    if (!thread_.joinable())
        return false;
    {
        std::lock_guard guard(lock_);
        if (!ended_)
            return false;
    }
    thread_.join();
    return true;
}

} // namespace kl
