// The placeholder ticker: the device fed while the camera is quiet and the
// main loop may be stuck inside GStreamer, and the program ended once, with
// its reason, when the camera stalls or GStreamer never starts.
#include "app_stream/placeholder_ticker.h"
#include "app_stream/tests/seqpacket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kl {
namespace {

using testing::BytesFrame;
using testing::SeqPacket;

// Reads until a frame equal to `frame` (true), a timeout or `limit` others.
bool nextIs(SeqPacket& socket, const std::vector<uint8_t>& frame, int limit)
{
    for (int i = 0; i <= limit; ++i) {
        const std::vector<uint8_t> got = socket.next(frame.size());
        if (got.empty())
            return false;
        if (got == frame)
            return true;
    }
    return false;
}

// Counts the ticker's overdue calls, which come on its thread, and keeps the
// reason of the last.
class OverdueCalls {
public:
    std::function<void(std::string_view, bool)> callback()
    {
        return [this](std::string_view why, bool firstFrameMissed) {
            std::lock_guard guard(lock_);
            ++count_;
            why_ = why;
            firstFrameMissed_ = firstFrameMissed;
            called_.notify_all();
        };
    }
    bool firstFrameMissed() const
    {
        std::lock_guard guard(lock_);
        return firstFrameMissed_;
    }
    std::string why() const
    {
        std::lock_guard guard(lock_);
        return why_;
    }
    int count() const
    {
        std::lock_guard guard(lock_);
        return count_;
    }
    bool waitForOne(std::chrono::seconds limit)
    {
        std::unique_lock guard(lock_);
        return called_.wait_for(guard, limit, [&] { return count_ > 0; });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable called_;
    int count_ = 0;                 // guarded by lock_
    std::string why_;               // guarded by lock_
    bool firstFrameMissed_ = false; // guarded by lock_
};

// A device (one end of a socket pair) that the ticker writes its placeholder
// into, and the times each test starts from: a placeholder every 20 ms.
class PlaceholderTickerTest : public ::testing::Test {
protected:
    PlaceholderTickerTest() { times.placeholderEvery = std::chrono::milliseconds(20); }

    static constexpr size_t frameBytes = 64;
    const std::vector<uint8_t> placeholder = std::vector<uint8_t>(frameBytes, 0x11);
    SeqPacket socket;
    FrameOutput output{socket.writer.get(), frameBytes, placeholder};
    StreamTimes times;
    OverdueCalls overdue;
};

// The ticker feeds the device with the placeholder while nothing else runs
// (a main loop stuck inside GStreamer), steps back while camera frames come,
// and ends a camera that stays quiet past the stall and the grace, once.
TEST_F(PlaceholderTickerTest, FeedsTheDeviceWhileTheCameraIsQuietAndEndsAStallOnce)
{
    using namespace std::chrono_literals;
    const std::vector<uint8_t> camera(frameBytes, 0x22);
    // Wide enough that a camera sending every 10 ms is never taken for quiet,
    // even on a loaded machine.
    times.cameraGap = 5s;
    times.stall = 8s;
    times.firstFrame = 1h; // the stall after frames is not the first frame's window
    {
        PlaceholderTicker ticker(output, times, 500ms, 1h, overdue.callback());
        // Before any camera frame: placeholders alone, and no stall while
        // the stream has not started, however long that takes.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(socket.next(frameBytes), placeholder) << "frame " << i;
        std::this_thread::sleep_for(times.stall + 1s);
        EXPECT_EQ(overdue.count(), 0) << "a stall before the stream started";
        ticker.startStallClock();

        // A camera frame every 10 ms, far inside the gap: only camera frames
        // follow, once the placeholder already on its way is out.
        std::jthread cameraThread([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                output.offerCamera(std::make_unique<BytesFrame>(camera));
                std::this_thread::sleep_for(10ms);
            }
        });
        // Past the placeholders written meanwhile.
        ASSERT_TRUE(nextIs(socket, camera, 100000)) << "no camera frame written";
        int cameraFrames = 0;
        for (int i = 0; i < 50; ++i)
            cameraFrames += socket.next(frameBytes) == camera ? 1 : 0;
        cameraThread.request_stop();
        cameraThread.join();
        EXPECT_EQ(cameraFrames, 50);
        EXPECT_EQ(overdue.count(), 0) << "a camera that sends is no stall";

        // The camera quiet again: the placeholder comes back, and past the
        // stall and the grace the stall is ended.
        ASSERT_TRUE(nextIs(socket, placeholder, 1000)) << "no placeholder after the camera went quiet";
        EXPECT_TRUE(overdue.waitForOne(60s)) << "no end of the stall";
    }
    EXPECT_EQ(overdue.count(), 1);
    EXPECT_EQ(overdue.why(), "no frame from the camera for 8000 ms");
    EXPECT_FALSE(overdue.firstFrameMissed());
}

// A stream whose camera never sent a frame is ended past its first-frame
// window, not its stall, and says so.
TEST_F(PlaceholderTickerTest, AStreamWithoutAFirstFrameIsOverdueAfterItsWindow)
{
    using namespace std::chrono_literals;
    times.stall = 1h; // only the window can end it
    times.firstFrame = 300ms;
    {
        PlaceholderTicker ticker(output, times, 100ms, 1h, overdue.callback());
        ticker.startStallClock();
        EXPECT_EQ(socket.next(frameBytes), placeholder);
        EXPECT_TRUE(overdue.waitForOne(60s)) << "the window never ended the stream";
    }
    EXPECT_EQ(overdue.count(), 1);
    EXPECT_EQ(overdue.why(), "no first frame from the camera within 300 ms");
    EXPECT_TRUE(overdue.firstFrameMissed());
}

// A start of GStreamer that never ends (the stream never starts) ends the
// program too, with the placeholder written meanwhile.
TEST_F(PlaceholderTickerTest, AStartThatNeverEndsIsOverdue)
{
    using namespace std::chrono_literals;
    times.stall = 1h; // only the start's limit can end it
    {
        PlaceholderTicker ticker(output, times, 500ms, 300ms, overdue.callback());
        EXPECT_EQ(socket.next(frameBytes), placeholder);
        EXPECT_TRUE(overdue.waitForOne(std::chrono::seconds(60))) << "a hung start was never ended";
    }
    EXPECT_EQ(overdue.count(), 1);
    EXPECT_EQ(overdue.why(), "GStreamer did not start within 300 ms");
    EXPECT_FALSE(overdue.firstFrameMissed()) << "GStreamer's own start is not the camera's";
}

} // namespace
} // namespace kl
