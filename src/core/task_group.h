#pragma once

#include <condition_variable>
#include <mutex>

namespace kl {

// Counts activities that shutdown waits for: an activity joins with add()
// when it begins and leaves with done() when it has ended. Thread-safe.
class TaskGroup {
public:
    void add(int n = 1)
    {
        std::scoped_lock guard(lock_);
        count_ += n;
    }

    void done()
    {
        std::scoped_lock guard(lock_);
        if (--count_ == 0)
            empty_.notify_all();
    }

    // Returns once the count is zero.
    void wait()
    {
        std::unique_lock guard(lock_);
        empty_.wait(guard, [this] { return count_ <= 0; });
    }

    int count() const
    {
        std::scoped_lock guard(lock_);
        return count_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable empty_;
    int count_ = 0; // guarded by lock_
};

} // namespace kl
