#include "app_gui/background_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kl {
namespace {

using namespace std::chrono_literals;

// Counts the wake calls; wait() blocks until the next one.
struct Waker {
    std::mutex lock;
    std::condition_variable cv;
    int wakes = 0;

    void wake()
    {
        std::lock_guard guard(lock);
        ++wakes;
        cv.notify_all();
    }
    void waitFor(int n)
    {
        std::unique_lock guard(lock);
        cv.wait(guard, [&] { return wakes >= n; });
    }
};

TEST(BackgroundJob, RunsOneJobAtATimeWakesAndIsCollectedOnce)
{
    Waker waker;
    BackgroundJob job([&] { waker.wake(); });
    int result = 0; // written by the job, read after collect()
    std::mutex gate;
    std::unique_lock held(gate);
    ASSERT_TRUE(job.start([&](const Context&) {
        std::lock_guard pass(gate);
        result = 42;
    }));
    EXPECT_TRUE(job.busy());
    EXPECT_FALSE(job.start([](const Context&) {})) << "one at a time";
    EXPECT_FALSE(job.collect()) << "still running";
    held.unlock();
    waker.waitFor(1);
    EXPECT_TRUE(job.collect());
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(job.collect()) << "once";
    EXPECT_FALSE(job.busy());

    ASSERT_TRUE(job.start([&](const Context&) { result = 7; }));
    waker.waitFor(2);
    EXPECT_TRUE(job.collect());
    EXPECT_EQ(result, 7);
}

// The owner going away ends the job's context and waits for the job: a
// job that would wait an hour ends at once.
TEST(BackgroundJob, DestroyingItEndsTheRunningJob)
{
    std::atomic<bool> ended{false};
    {
        BackgroundJob job([] {});
        ASSERT_TRUE(job.start([&](const Context& ctx) {
            sleepFor(ctx, 1h);
            ended = true;
        }));
    }
    EXPECT_TRUE(ended);
}

} // namespace
} // namespace kl
