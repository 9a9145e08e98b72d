/*
 * Checks the path rules with a table, then runs the watcher on real inotify events in a temporary
 * directory. The fixture holds the context, the task group and a Recorder, whose handlers append
 * to a list from the watcher's task. Tests open and close files, wait until the list has the
 * expected length and compare it. stop() cancels the context and waits for the group, after which
 * no handler runs; checks that nothing more was reported or logged therefore follow it.
 */
#include "app_filewatch/filewatch.h"

#include "core/testing/log_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// dirOf cuts after the last slash and then cleans, so "/dev/" is its own directory "/dev" and
// "../x" lies in "..".
TEST(PathRules, CleanAndDirectory)
{
    struct Case {
        std::string in, clean, dir;
    };
    const Case cases[] = {
        {"/dev/video10", "/dev/video10", "/dev"},
        {"/dev//video10", "/dev/video10", "/dev"},
        {"/dev/./video10", "/dev/video10", "/dev"},
        {"/dev/../dev/video10", "/dev/video10", "/dev"},
        {"video10", "video10", "."},
        {"./video10", "video10", "."},
        {"/video10", "/video10", "/"},
        {"/../x", "/x", "/"},
        {"../x", "../x", ".."},
        {"", ".", "."},
        {"/dev/", "/dev", "/dev"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
        EXPECT_EQ(dirOf(c.in), c.dir) << c.in;
    }
}

// Records what the watcher reports, as the streaming manager would receive it.
class Recorder {
public:
    DeviceUseHandlers handlers()
    {
        return {[this] { add("Acquire"); }, [this] { add("Release"); }, [this] { add("Recount"); }};
    }
    // Waits until `n` calls arrived (bounded against hangs) and returns them all.
    std::vector<std::string> waitFor(size_t n)
    {
        std::unique_lock guard(lock_);
        // The condition is tested before waiting, so calls that came earlier count too. After a
        // timeout the shorter list is returned and the caller's comparison fails.
        changed_.wait_for(guard, 10s, [&] { return calls_.size() >= n; });
        return calls_;
    }
    std::vector<std::string> calls()
    {
        std::scoped_lock guard(lock_);
        return calls_;
    }

private:
    void add(const char* what)
    {
        std::scoped_lock guard(lock_);
        calls_.push_back(what);
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

class FileWatchTest : public ::testing::Test {
protected:
    // Ends the watcher while the recorder its handlers point to still exists. It also runs after a
    // test that called stop() itself.
    void TearDown() override
    {
        stop();
    }

    Error start(const std::string& path)
    {
        return initializeFileWatch(root_.ctx, wg_, path, recorder_.handlers());
    }
    // The task ends only with its context, so cancelling has to come before the wait.
    void stop()
    {
        root_.cancel();
        wg_.wait();
    }
    // Creates or empties the file, which opens and closes it once: with a watch running this gives
    // one Acquire and one Release.
    static void touch(const std::string& path) { std::ofstream(path) << ""; }
    static void openClose(const std::string& path, int flags)
    {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }

    testing::TempDir tmp_{"kl-watch"};
    // Built from tmp_, and device_ from this, so the order of these members matters.
    const std::string dir_ = tmp_.path();
    const std::string device_ = dir_ + "/video10";
    WithCancel root_{Context{}};
    TaskGroup wg_;
    Recorder recorder_;
};

TEST_F(FileWatchTest, OpenAndCloseOfTheDeviceAcquireThenRelease)
{
    LogCapture capture;
    // Done before the watch starts, so that creating the file adds no calls.
    touch(device_);
    ASSERT_FALSE(start(device_));
    // Closing a read-only descriptor and closing a writable one are different inotify events; both
    // must end in Release. Three opens give six calls.
    openClose(device_, O_RDONLY);
    openClose(device_, O_WRONLY);
    openClose(device_, O_RDWR);
    const std::vector<std::string> pair{"Acquire", "Release"};
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i)
        want.insert(want.end(), pair.begin(), pair.end());
    EXPECT_EQ(recorder_.waitFor(6), want);
    stop();
    // "file watcher finished" is logged before the task leaves the group, so it is certain to be
    // captured once stop() returns.
    EXPECT_EQ(capture.messagesOf("inotify"),
              (std::vector<std::string>{"file watcher starting up", "file watcher started", "file watcher finished"}));
    EXPECT_EQ(wg_.count(), 0);
}

// Works because the watch is on the directory: removing the node does not remove the watch.
TEST_F(FileWatchTest, NodeMayAppearLaterAndBeRecreated)
{
    ASSERT_FALSE(start(device_));
    touch(device_); // creating it opens and closes it once
    openClose(device_, O_RDONLY);
    // One pair from touch and one from openClose make four calls; the second round brings them to
    // eight.
    ASSERT_EQ(recorder_.waitFor(4).size(), 4u);
    unlink(device_.c_str());
    touch(device_);
    openClose(device_, O_RDONLY);
    EXPECT_EQ(recorder_.waitFor(8),
              (std::vector<std::string>{"Acquire", "Release", "Acquire", "Release", "Acquire", "Release", "Acquire",
                                        "Release"}));
}

// "video1" and "video100" share a beginning with "video10", so a comparison by prefix would report
// them. Opening the directory gives an event without a name.
TEST_F(FileWatchTest, OtherNodesAndTheDirectoryItselfSendNothing)
{
    touch(device_);
    ASSERT_FALSE(start(device_));
    touch(dir_ + "/video1");
    touch(dir_ + "/video100");
    openClose(dir_ + "/video1", O_RDONLY);
    if (DIR* d = opendir(dir_.c_str()))
        closedir(d);
    // A last open of the device marks the end: nothing may come before it.
    openClose(device_, O_RDONLY);
    EXPECT_EQ(recorder_.waitFor(2), (std::vector<std::string>{"Acquire", "Release"}));
}

TEST_F(FileWatchTest, UncleanConfiguredPathNeverMatches)
{
    touch(device_);
    const std::string unclean = dir_ + "//video10";
    ASSERT_FALSE(start(unclean));
    // A second watch on the clean path shows when the kernel has reported the open.
    Recorder clean;
    ASSERT_FALSE(initializeFileWatch(root_.ctx, wg_, device_, clean.handlers()));
    openClose(device_, O_RDONLY);
    ASSERT_EQ(clean.waitFor(2).size(), 2u);
    // The two watches have separate queues and threads, so the other one gets a moment to handle
    // its own copy of the events.
    std::this_thread::sleep_for(50ms);
    stop();
    EXPECT_TRUE(recorder_.calls().empty());
}

TEST_F(FileWatchTest, ProcessKilledWhileHoldingTheDeviceStillReleasesIt)
{
    touch(device_);
    ASSERT_FALSE(start(device_));
    // The child holds the device open until it is killed and never closes it itself; the kernel
    // closes the descriptor as the process dies.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(device_.c_str(), O_WRONLY);
        (void)fd;
        pause();
        _exit(0);
    }
    // Waiting for the Acquire makes sure that the child has the device open before it is killed.
    ASSERT_EQ(recorder_.waitFor(1), std::vector<std::string>{"Acquire"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(recorder_.waitFor(2), (std::vector<std::string>{"Acquire", "Release"}));
}

TEST_F(FileWatchTest, BusyReceiverKeepsKernelOrder)
{
    // A receiver that takes its time, like a manager busy in a hand-over.
    std::vector<std::string> calls;
    std::mutex lock;
    // Acquire takes 2 ms, so events pile up behind it. Recount is left empty, which the watcher
    // allows.
    const DeviceUseHandlers slow{[&] {
                                     std::this_thread::sleep_for(2ms);
                                     std::scoped_lock g(lock);
                                     calls.push_back("A");
                                 },
                                 [&] {
                                     std::scoped_lock g(lock);
                                     calls.push_back("R");
                                 },
                                 {}};
    touch(device_);
    ASSERT_FALSE(initializeFileWatch(root_.ctx, wg_, device_, slow));
    for (int i = 0; i < 50; ++i)
        openClose(device_, O_RDONLY);
    // With the 50 before it this makes 51 pairs, hence 102 calls. Opens and closes alternate, so
    // the kernel has no identical neighbours to merge.
    openClose(device_, O_WRONLY);
    for (int i = 0; i < 6000; ++i) { // at least 30 s: a bound against hangs only
        {
            std::scoped_lock g(lock);
            if (calls.size() >= 102)
                break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Called with the lock free: a handler waiting for it would keep the task from ending.
    stop();
    std::scoped_lock g(lock);
    ASSERT_EQ(calls.size(), 102u);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], i % 2 ? "R" : "A") << i;
}

// While the receiver is stuck, more opens and closes come than the kernel's
// queue holds: the loss is logged and reported after the events before it.
TEST_F(FileWatchTest, QueueOverflowIsReportedInOrderWithTheEvents)
{
    LogCapture capture;
    std::mutex lock;
    std::condition_variable released;
    bool go = false;
    std::vector<std::string> calls;
    const auto record = [&](const char* what) {
        std::scoped_lock g(lock);
        calls.push_back(what);
    };
    const DeviceUseHandlers stuck{[&] {
                                      std::unique_lock g(lock);
                                      // The first Acquire blocks here, which stops the hand-over
                                      // and then the reader, so the kernel's queue fills up.
                                      released.wait(g, [&] { return go; });
                                      calls.push_back("Acquire");
                                  },
                                  [&] { record("Release"); }, [&] { record("Recount"); }};
    touch(device_);
    ASSERT_FALSE(initializeFileWatch(root_.ctx, wg_, device_, stuck));
    // More than the default 16384 queued events.
    for (int i = 0; i < 20000; ++i)
        openClose(device_, O_RDONLY);
    {
        // Changed under the lock, so that the handler cannot miss it between testing `go` and
        // falling asleep.
        std::scoped_lock g(lock);
        go = true;
    }
    released.notify_all();
    for (int i = 0; i < 3000; ++i) { // at least 30 s: a bound against hangs only
        {
            std::scoped_lock g(lock);
            if (std::find(calls.begin(), calls.end(), "Recount") != calls.end())
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop();
    std::scoped_lock g(lock);
    const auto recount = std::find(calls.begin(), calls.end(), "Recount");
    ASSERT_NE(recount, calls.end());
    // A full queue holds a single overflow event, and no file is opened after `go`, so one loss is
    // reported.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Recount"), 1);
    // Before the loss, the events in the kernel's order.
    for (auto it = calls.begin(); it != recount; ++it)
        EXPECT_EQ(*it, (it - calls.begin()) % 2 == 0 ? "Acquire" : "Release");
    // Shows that the events queued before the loss were delivered and not discarded with it.
    EXPECT_GT(recount - calls.begin(), 1000);
    const auto messages = capture.messagesOf("inotify");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "event queue overflow: opens or closes of " + device_ + " were lost"),
              messages.end());
}

TEST_F(FileWatchTest, MissingDirectoryFailsTheStartAndStartsNothing)
{
    LogCapture capture;
    const Error err = start(dir_ + "/missing/video10");
    EXPECT_EQ(err.message(), "watch failed, err=inotify_add_watch " + dir_ + "/missing: no such file or directory");
    EXPECT_TRUE(err.cause());
    // The group is joined only after the watch has been opened, so a failed start leaves its count
    // at zero.
    EXPECT_EQ(wg_.count(), 0);
    EXPECT_EQ(capture.messagesOf("inotify"), std::vector<std::string>{"file watcher starting up"});
}

} // namespace
} // namespace kl
