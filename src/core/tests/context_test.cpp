#include "core/context.h"
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds)
{
    const Context background;
    EXPECT_FALSE(background.done());
    EXPECT_FALSE(background.err());
    EXPECT_FALSE(background.deadline());
    EXPECT_TRUE(sleepFor(background, 1ms));
}

TEST(Context, CancelEndsTheContextAndItsChildrenNotItsParent)
{
    const WithCancel root{Context{}};
    const WithCancel child{root.ctx};
    const WithCancel grandchild{child.ctx};
    const WithCancel sibling{root.ctx};

    child.cancel();
    EXPECT_TRUE(child.ctx.done());
    EXPECT_TRUE(grandchild.ctx.done());
    EXPECT_TRUE(grandchild.ctx.err().is(errCanceled()));
    EXPECT_FALSE(root.ctx.done());
    EXPECT_FALSE(sibling.ctx.done());

    root.cancel();
    EXPECT_TRUE(sibling.ctx.done());
    EXPECT_EQ(sibling.ctx.err().message(), "context canceled");
}

// While a cancel runs its callbacks, one that reaches a thread before the
// child's own (libstdc++ runs the later registered first) must find the
// child ended already: a thread that saw the parent end never sees its child
// going on.
TEST(Context, AChildIsEndedAsSoonAsItsParentIs)
{
    const WithCancel root{Context{}};
    const WithCancel child{root.ctx};
    bool childDone = false;
    std::string childErr;
    const std::stop_callback seen(root.ctx.stopToken(), [&] {
        childDone = child.ctx.done();
        childErr = child.ctx.err().message();
    });
    root.cancel();
    EXPECT_TRUE(childDone);
    EXPECT_EQ(childErr, "context canceled");
}

TEST(Context, ChildOfAnEndedParentIsBornEnded)
{
    const WithCancel root{Context{}};
    root.cancel();
    const WithCancel child{root.ctx};
    EXPECT_TRUE(child.ctx.done());
    EXPECT_FALSE(sleepFor(child.ctx, 1h)) << "a wait on an ended context returns at once";
}

TEST(Context, DeadlineEndsWithItsOwnError)
{
    const WithCancel root{Context{}};
    const WithCancel timed{root.ctx, 20ms};
    const WithCancel below{timed.ctx};
    ASSERT_TRUE(timed.ctx.deadline());
    EXPECT_EQ(below.ctx.deadline(), timed.ctx.deadline()) << "children inherit the deadline";
    EXPECT_FALSE(sleepFor(timed.ctx, 1h));
    EXPECT_TRUE(timed.ctx.err().is(errDeadlineExceeded()));
    EXPECT_EQ(timed.ctx.err().message(), "context deadline exceeded");
    EXPECT_TRUE(below.ctx.err().is(errDeadlineExceeded())) << "a child ends for its parent's reason";
    EXPECT_FALSE(root.ctx.done());
}

TEST(Context, CancelBeforeTheDeadlineWins)
{
    const WithCancel timed{Context{}, 1h};
    timed.cancel();
    EXPECT_TRUE(timed.ctx.err().is(errCanceled()));
}

TEST(Context, ParentCancelReachesAWaitingTask)
{
    const WithCancel root{Context{}};
    const WithCancel child{root.ctx, 1h};
    std::atomic<bool> fullSleep{true};
    std::jthread waiter([&] { fullSleep = sleepFor(child.ctx, 1h); });
    root.cancel();
    waiter.join();
    EXPECT_FALSE(fullSleep);
    EXPECT_TRUE(child.ctx.err().is(errCanceled()));
}

TEST(Context, ConcurrentCancelsAndDerivationsAreSafe)
{
    for (int round = 0; round < 50; ++round) {
        const WithCancel root{Context{}};
        std::vector<WithCancel> children;
        for (int i = 0; i < 8; ++i)
            children.emplace_back(root.ctx);
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                const WithCancel mine{children[static_cast<size_t>(t)].ctx, 1ms * t};
                children[static_cast<size_t>(t)].cancel();
                root.cancel();
                root.cancel();
                (void)mine.ctx.err();
            });
        threads.clear();
        for (const auto& c : children)
            EXPECT_TRUE(c.ctx.done());
    }
}

TEST(TaskGroup, WaitReturnsWhenTheLastMemberLeaves)
{
    TaskGroup wg;
    wg.wait(); // empty: at once
    wg.add(3);
    std::vector<std::jthread> members;
    for (int i = 0; i < 3; ++i)
        members.emplace_back([&] { wg.done(); });
    wg.wait();
    EXPECT_EQ(wg.count(), 0);
}

} // namespace
} // namespace kl
