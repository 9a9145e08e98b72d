#include "core/hand_over.h"
#include "core/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(HandOver, SendReturnsOnlyOnceTheReceiverTookTheMessage)
{
    HandOver<int> queue;
    const WithCancel root{Context{}};
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        EXPECT_TRUE(queue.send(root.ctx, 7));
        sent = true;
    });
    // Capacity 0: without a receive the sender cannot finish, however long it is given.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent);
    EXPECT_EQ(queue.receive(root.ctx), 7);
    sender.join();
    EXPECT_TRUE(sent);
}

TEST(HandOver, CancelDropsAPendingSendAndEndsAWaitingReceive)
{
    HandOver<int> queue;
    const WithCancel root{Context{}};
    std::jthread sender([&] { EXPECT_FALSE(queue.send(root.ctx, 1)); });
    std::jthread canceller([&] { root.cancel(); });
    sender.join();
    EXPECT_FALSE(queue.receive(root.ctx)) << "the dropped message is gone";

    const WithCancel fresh{Context{}};
    std::jthread late([&] { fresh.cancel(); });
    EXPECT_FALSE(queue.receive(fresh.ctx));
}

TEST(HandOver, ManySendersRacingCancellationLoseNothingTheySawTaken)
{
    for (int round = 0; round < 20; ++round) {
        HandOver<int> queue;
        const WithCancel root{Context{}};
        std::atomic<int> acknowledged{0};
        std::atomic<int> received{0};
        {
            std::vector<std::jthread> senders;
            for (int s = 0; s < 8; ++s)
                senders.emplace_back([&] {
                    for (int i = 0; i < 200; ++i)
                        if (queue.send(root.ctx, i))
                            ++acknowledged;
                });
            std::jthread receiver([&] {
                std::mt19937 rng(static_cast<unsigned>(round));
                const int stopAfter = static_cast<int>(rng() % 1600);
                while (queue.receive(root.ctx)) {
                    if (++received == stopAfter)
                        root.cancel();
                }
            });
            std::jthread canceller([&] {
                sleepFor(Context{}, std::chrono::microseconds(round * 50));
                if (round % 2)
                    root.cancel();
            });
            senders.clear();
            root.cancel();
        }
        EXPECT_EQ(acknowledged.load(), received.load()) << "round " << round;
    }
}

TEST(HandOverWithTimer, FiringIsOneEventOfTheWait)
{
    HandOver<int> queue;
    const WithCancel root{Context{}};
    OneShotTimer timer(5ms);
    const auto event = queue.receive(root.ctx, timer);
    EXPECT_EQ(event.kind, HandOver<int>::Event::TimerFired);
    EXPECT_FALSE(timer.armed()) << "one shot";

    std::jthread sender([&] { queue.send(root.ctx, 3); });
    timer.reset(1h);
    const auto message = queue.receive(root.ctx, timer);
    EXPECT_EQ(message.kind, HandOver<int>::Event::Message);
    EXPECT_EQ(message.message, 3);

    std::jthread canceller([&] { root.cancel(); });
    EXPECT_EQ(queue.receive(root.ctx, timer).kind, HandOver<int>::Event::Done);
}

TEST(OneShotTimer, RearmingOrStoppingKeepsAFiringThatAlreadyHappened)
{
    OneShotTimer timer(0ms);
    sleepFor(Context{}, 1ms);
    timer.reset(1h); // too late: the firing happened
    EXPECT_TRUE(timer.takeFiring(OneShotTimer::Clock::now()));
    EXPECT_FALSE(timer.takeFiring(OneShotTimer::Clock::now())) << "then it waits for the new arming";
    EXPECT_TRUE(timer.armed());

    OneShotTimer stopped(0ms);
    sleepFor(Context{}, 1ms);
    stopped.stop();
    EXPECT_TRUE(stopped.takeFiring(OneShotTimer::Clock::now()));
    EXPECT_FALSE(stopped.armed());

    OneShotTimer early(1h);
    early.stop();
    EXPECT_FALSE(early.takeFiring(OneShotTimer::Clock::now() + 2h)) << "a stopped timer never fires";
}

TEST(TaskSet, RunsEachTaskAndStopsTheRestWhenDestroyed)
{
    std::atomic<int> finished{0};
    {
        TaskSet tasks;
        for (int i = 0; i < 5; ++i)
            tasks.spawn([&](std::stop_token) { ++finished; });
        tasks.spawn([&](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lk(m);
            cv.wait(lk, stop, [] { return false; });
            ++finished;
        });
    }
    EXPECT_EQ(finished.load(), 6);
}

} // namespace
} // namespace kl
