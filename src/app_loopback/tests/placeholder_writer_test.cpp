#include "app_loopback/placeholder_writer.h"

#include "core/testing/log_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;

const VideoSize frameSize{160, 120};
// A bound against hangs, not a timing check.
constexpr auto hangLimit = 20s;

// The device end of a SOCK_SEQPACKET pair goes to the writer; the other end
// is read by a thread of its own, so the writer never blocks on a full
// socket, and each message is one write.
class PlaceholderWriterTest : public ::testing::Test {
protected:
    PlaceholderWriterTest()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            ADD_FAILURE() << "socketpair: " << errnoText(errno);
        reader_.reset(ends[0]);
        marker_.reset(fcntl(ends[1], F_DUPFD_CLOEXEC, 0));
        device_ = LoopbackDevice::adopt(UniqueFD(ends[1]), frameSize);
        collector_ = std::jthread([this] { collect(); });
    }
    ~PlaceholderWriterTest() override
    {
        // Wakes the collector's recv with an end of stream.
        ::shutdown(reader_.get(), SHUT_RDWR);
        collector_.join();
    }

    // Waits until `count` frames arrived since the last drain(); false when `limit` passed first.
    bool waitFrames(size_t count, std::chrono::milliseconds limit = hangLimit)
    {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }
    std::vector<std::vector<uint8_t>> frames()
    {
        std::scoped_lock guard(mutex_);
        return frames_;
    }
    // Forgets every frame written so far: a marker sent after them through
    // the same socket comes out after them.
    void drain()
    {
        const uint8_t mark = 0;
        ASSERT_EQ(::write(marker_.get(), &mark, 1), 1);
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(arrived_.wait_for(lock, hangLimit, [&] { return markers_ > 0; }));
        markers_ = 0;
        frames_.clear();
    }

    LoopbackDevice device_;

private:
    void collect()
    {
        std::vector<uint8_t> buffer(frameSize.frameBytes() + 1);
        for (;;) {
            const ssize_t n = recv(reader_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
            if (n <= 0)
                return;
            std::scoped_lock guard(mutex_);
            if (n == 1)
                ++markers_;
            else
                frames_.emplace_back(buffer.begin(), buffer.begin() + std::min<ssize_t>(n, frameSize.frameBytes()));
            if (n > 1 && static_cast<size_t>(n) != frameSize.frameBytes())
                ADD_FAILURE() << "a message of " << n << " bytes";
            arrived_.notify_all();
        }
    }

    UniqueFD reader_;
    UniqueFD marker_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<uint8_t>> frames_; // guarded by mutex_
    int markers_ = 0;                          // guarded by mutex_
    std::jthread collector_;
};

// With a period far beyond the test, every frame that arrives was written at
// once on a change.
TEST_F(PlaceholderWriterTest, WritesAtOnceWhenTheDeviceBecomesFreeOrTheMessageChanges)
{
    const std::vector<uint8_t> connecting = placeholderFrame(frameSize, PlaceholderMessage::Connecting);
    const std::vector<uint8_t> notResponding = placeholderFrame(frameSize, PlaceholderMessage::CameraNotResponding);
    ASSERT_NE(connecting, notResponding);
    PlaceholderWriter writer(device_, 1h);

    writer.setWanted(true);
    ASSERT_TRUE(waitFrames(1));
    EXPECT_EQ(frames()[0], connecting);

    writer.setMessage(PlaceholderMessage::CameraNotResponding);
    ASSERT_TRUE(waitFrames(2));
    EXPECT_EQ(frames()[1], notResponding);

    writer.setLauncherRunning(true);
    drain();
    writer.setLauncherRunning(false);
    ASSERT_TRUE(waitFrames(1)) << "the launcher has ended";
    EXPECT_EQ(frames()[0], notResponding) << "the message stays";

    writer.setWanted(false);
    drain();
    writer.setMessage(PlaceholderMessage::Connecting);
    writer.setWanted(true);
    ASSERT_TRUE(waitFrames(1)) << "wanted again";
    EXPECT_EQ(frames()[0], connecting) << "the message changed while unwanted";

    drain();
    writer.setMessage(PlaceholderMessage::Connecting);
    writer.setWanted(true);
    writer.setLauncherRunning(false);
    EXPECT_FALSE(waitFrames(1, 200ms)) << "nothing changed, so nothing is written before the period";
}

TEST_F(PlaceholderWriterTest, RepeatsOnlyWhileWantedAndNoLauncherWrites)
{
    constexpr auto period = 20ms;
    constexpr auto quiet = 5 * period;
    PlaceholderWriter writer(device_, period);

    EXPECT_FALSE(waitFrames(1, quiet)) << "an idle service writes nothing";

    writer.setWanted(true);
    EXPECT_TRUE(waitFrames(3)) << "a frame every period";

    writer.setLauncherRunning(true);
    drain();
    EXPECT_FALSE(waitFrames(1, quiet)) << "the launcher is the one writer";

    writer.setLauncherRunning(false);
    EXPECT_TRUE(waitFrames(3)) << "back after the launcher";

    writer.setWanted(false);
    drain();
    EXPECT_FALSE(waitFrames(1, quiet)) << "nobody holds the device";

    writer.setLauncherRunning(true);
    writer.setWanted(true);
    drain();
    EXPECT_FALSE(waitFrames(1, quiet)) << "wanted, but the launcher writes";
}

// The module hands a new reader the last frame written: after a launcher, that
// must be the placeholder, even when nobody holds the device any more.
TEST_F(PlaceholderWriterTest, ALauncherThatEndsUnwantedIsCoveredByOneFrame)
{
    constexpr auto period = 20ms;
    constexpr auto quiet = 5 * period;
    PlaceholderWriter writer(device_, period);
    writer.setWanted(true);
    writer.setLauncherRunning(true);
    writer.setWanted(false);
    drain();

    writer.setLauncherRunning(false);
    ASSERT_TRUE(waitFrames(1)) << "the launcher's last frame is covered";
    EXPECT_EQ(frames()[0], placeholderFrame(frameSize, PlaceholderMessage::Connecting));
    EXPECT_FALSE(waitFrames(2, quiet)) << "one frame, then the idle service writes nothing";

    drain();
    writer.setLauncherRunning(false);
    EXPECT_FALSE(waitFrames(1, quiet)) << "no launcher ended this time";
}

// A frame far larger than a pipe holds keeps the writer inside its write()
// until the test reads: the launcher's start must wait for that write.
TEST(PlaceholderWriterLauncherTest, ALauncherStartWaitsForTheWriteUnderWay)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFD reader(ends[0]);
    const VideoSize big{1920, 1080};
    LoopbackDevice device = LoopbackDevice::adopt(UniqueFD(ends[1]), big);
    constexpr auto period = 20ms;
    PlaceholderWriter writer(device, period);
    writer.setWanted(true);

    pollfd readable{reader.get(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(hangLimit).count())), 1)
        << "a write has begun";
    std::promise<void> started;
    std::future<void> returned = started.get_future();
    std::jthread supervisor([&] {
        writer.setLauncherRunning(true);
        started.set_value();
    });
    EXPECT_EQ(returned.wait_for(5 * period), std::future_status::timeout) << "the write is still under way";

    std::vector<uint8_t> frame(big.frameBytes());
    for (size_t done = 0; done < frame.size();) {
        const ssize_t n = read(reader.get(), frame.data() + done, frame.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    EXPECT_EQ(frame, placeholderFrame(big, PlaceholderMessage::Connecting));
    ASSERT_EQ(returned.wait_for(hangLimit), std::future_status::ready);
    EXPECT_EQ(poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(5 * period).count())), 0)
        << "no write after the launcher's start";
}

TEST(PlaceholderWriterFailureTest, AFailingDeviceIsLoggedOnceAndWritingGoesOn)
{
    testing::LogCapture capture;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    UniqueFD reader(ends[0]);
    const std::string name = "descriptor " + std::to_string(ends[1]);
    LoopbackDevice device = LoopbackDevice::adopt(UniqueFD(ends[1]), frameSize);
    const std::string failed = "ERRO device placeholder write failed, err=write " + name +
                               ": resource temporarily unavailable";
    const std::string recovered = "INFO device placeholder frames are written again";

    // Nobody reads: the socket fills up and writes fail.
    PlaceholderWriter writer(device, 5ms);
    writer.setWanted(true);
    ASSERT_TRUE(capture.waitFor(failed));
    EXPECT_FALSE(capture.waitFor(failed, 2, 0, 1s)) << "some 200 more failed attempts, one line";
    EXPECT_EQ(capture.count(recovered), 0);

    std::vector<uint8_t> buffer(frameSize.frameBytes());
    while (recv(reader.get(), buffer.data(), buffer.size(), 0) > 0) {
    }
    EXPECT_TRUE(capture.waitFor(recovered)) << "the writer kept trying";
}

} // namespace
} // namespace kl
