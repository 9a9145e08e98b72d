#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kl {

// Short-lived tasks owned by one object: each runs on its own thread; finished
// threads are joined when the next task starts, the rest when the set is
// destroyed (after a stop request). Thread-safe.
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    ~TaskSet()
    {
        std::list<Task> tasks;
        {
            std::scoped_lock guard(lock_);
            tasks.swap(tasks_);
        }
        for (Task& task : tasks)
            task.thread.request_stop();
        // jthread destructors join.
    }

    void spawn(std::function<void(std::stop_token)> fn)
    {
        std::list<Task> finished;
        std::scoped_lock guard(lock_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            auto next = std::next(it);
            if (it->finished->load())
                finished.splice(finished.end(), tasks_, it);
            it = next;
        }
        auto flag = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back(Task{flag, std::jthread([fn = std::move(fn), flag](std::stop_token stop) {
                                  fn(stop);
                                  flag->store(true);
                              })});
    }

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::mutex lock_;
    std::list<Task> tasks_; // guarded by lock_
};

} // namespace kl
