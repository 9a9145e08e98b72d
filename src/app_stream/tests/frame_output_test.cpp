// The device's one writer: each frame in one write of its exact size, never
// interleaved; frames kept tight from GStreamer's padded rows; a reader gone
// is an error the main loop sees.
#include "app_stream/frame_output.h"
#include "app_stream/placeholder_ticker.h"
#include "app_stream/stream.h"

#include "core/unique_fd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace kl {
namespace {

class BytesFrame : public CameraFrame {
public:
    explicit BytesFrame(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Error bytes(std::vector<uint8_t>&, std::span<const uint8_t>& out) override
    {
        out = bytes_;
        return {};
    }

private:
    std::vector<uint8_t> bytes_;
};

struct SeqPacket {
    SeqPacket()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        reader.reset(fds[0]);
        writer.reset(fds[1]);
        const int big = 8 << 20;
        ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        // A writer that never writes fails the test instead of hanging it.
        const timeval limit{30, 0};
        ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The next message, whole; its size tells the size of the write.
    std::vector<uint8_t> next(size_t capacity)
    {
        std::vector<uint8_t> message(capacity + 1);
        const ssize_t n = ::recv(reader.get(), message.data(), message.size(), 0);
        message.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return message;
    }
    UniqueFD reader, writer;
};

// Camera frames from one thread and placeholders from another arrive as whole
// frames, each the one or the other, and the newest camera frame is written.
TEST(FrameOutput, CameraFramesAndPlaceholdersArriveWholeAndApart)
{
    constexpr size_t frameBytes = 160 * 120 * 3 / 2;
    SeqPacket socket;
    FrameOutput output(socket.writer.get(), frameBytes, std::vector<uint8_t>(frameBytes, 0x11));
    constexpr int cameraFrames = 200;
    std::thread camera([&] {
        for (int i = 0; i < cameraFrames; ++i)
            output.offerCamera(std::make_unique<BytesFrame>(std::vector<uint8_t>(frameBytes, 0x22)));
    });
    for (int i = 0; i < 50; ++i)
        output.offerPlaceholder();
    camera.join();
    // The last frame, which nothing replaces: everything before it has been written once it comes.
    output.offerCamera(std::make_unique<BytesFrame>(std::vector<uint8_t>(frameBytes, 0x33)));
    ASSERT_TRUE(output.lastCameraFrame().has_value());

    for (int i = 0;; ++i) {
        pollfd p{socket.reader.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no last frame after " << i << " messages";
        const std::vector<uint8_t> message = socket.next(frameBytes);
        ASSERT_EQ(message.size(), frameBytes) << "message " << i;
        ASSERT_TRUE(message.front() == 0x11 || message.front() == 0x22 || message.front() == 0x33);
        ASSERT_EQ(std::count(message.begin(), message.end(), message.front()), static_cast<long>(frameBytes));
        if (message.front() == 0x33)
            break;
    }
    output.stop();
    EXPECT_FALSE(output.failure());
}

TEST(FrameOutput, AReaderThatIsGoneEndsTheWriterWithAnError)
{
    constexpr size_t frameBytes = 64;
    SeqPacket socket;
    socket.reader.reset();
    FrameOutput output(socket.writer.get(), frameBytes, std::vector<uint8_t>(frameBytes, 1));
    output.offerPlaceholder();
    pollfd p{output.failureFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(output.failure().message(), "write to the device (fd " + std::to_string(socket.writer.get()) + "): broken pipe");
}

TEST(FrameOutput, AFrameOfAnotherSizeIsAnError)
{
    SeqPacket socket;
    FrameOutput output(socket.writer.get(), 64, std::vector<uint8_t>(64, 1));
    output.offerCamera(std::make_unique<BytesFrame>(std::vector<uint8_t>(63, 2)));
    pollfd p{output.failureFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(output.failure().message(), "a frame of 63 bytes where the device takes 64");
}

// A decoder's frame with rows padded to 64 bytes and a gap between planes
// comes out tight; a tight one is written from its own memory.
TEST(PackedI420, RowsAreCopiedWithoutTheirPaddingAndTightFramesAreNotCopied)
{
    gst_init(nullptr, nullptr);
    constexpr int width = 176, height = 144;
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
    std::vector<uint8_t> expected;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                expected.push_back(static_cast<uint8_t>(plane * 80 + x + y));
    }

    struct Case {
        const char* name;
        int strides[3];
        size_t gap; // bytes between planes
        bool copied;
    };
    const Case cases[] = {
        {"padded rows and planes", {192, 128, 128}, 256, true},
        {"tight", {width, width / 2, width / 2}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gsize offsets[3];
        gsize size = 0;
        for (int plane = 0; plane < 3; ++plane) {
            offsets[plane] = size;
            size += static_cast<gsize>(c.strides[plane]) * (plane ? height / 2 : height) + c.gap;
        }
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
        std::memset(map.data, 0xee, map.size);
        const uint8_t* from = expected.data();
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
            for (int y = 0; y < h; ++y, from += w)
                std::memcpy(map.data + offsets[plane] + static_cast<size_t>(y) * c.strides[plane], from, w);
        }
        gst_buffer_unmap(buffer, &map);
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, width, height, 3,
                                       offsets, const_cast<gint*>(c.strides));

        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
        std::vector<uint8_t> scratch;
        const std::span<const uint8_t> bytes = packedI420(frame, scratch);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()));
        EXPECT_EQ(bytes.data() == scratch.data(), c.copied);
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(buffer);
    }
}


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

// Counts the ticker's overdue calls, which come on its thread.
class OverdueCalls {
public:
    std::function<void()> callback()
    {
        return [this] {
            std::lock_guard guard(lock_);
            ++count_;
            called_.notify_all();
        };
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
    int count_ = 0; // guarded by lock_
};

// The ticker feeds the device with the placeholder while nothing else runs
// (a main loop stuck inside GStreamer), steps back while camera frames come,
// and ends a camera that stays quiet past the stall and the grace, once.
TEST(PlaceholderTicker, FeedsTheDeviceWhileTheCameraIsQuietAndEndsAStallOnce)
{
    using namespace std::chrono_literals;
    constexpr size_t frameBytes = 64;
    const std::vector<uint8_t> placeholder(frameBytes, 0x11), camera(frameBytes, 0x22);
    SeqPacket socket;
    FrameOutput output(socket.writer.get(), frameBytes, placeholder);
    StreamTimes times;
    times.placeholderEvery = 20ms;
    // Wide enough that a camera sending every 10 ms is never taken for quiet,
    // even on a loaded machine.
    times.cameraGap = 5s;
    times.stall = 8s;
    OverdueCalls overdue;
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
}

// A start of GStreamer that never ends (the stream never starts) ends the
// program too, with the placeholder written meanwhile.
TEST(PlaceholderTicker, AStartThatNeverEndsIsOverdue)
{
    using namespace std::chrono_literals;
    constexpr size_t frameBytes = 64;
    const std::vector<uint8_t> placeholder(frameBytes, 0x11);
    SeqPacket socket;
    FrameOutput output(socket.writer.get(), frameBytes, placeholder);
    StreamTimes times;
    times.placeholderEvery = 20ms;
    OverdueCalls overdue;
    {
        PlaceholderTicker ticker(output, times, 500ms, 300ms, overdue.callback());
        EXPECT_EQ(socket.next(frameBytes), placeholder);
        EXPECT_TRUE(overdue.waitForOne(std::chrono::seconds(60))) << "a hung start was never ended";
    }
    EXPECT_EQ(overdue.count(), 1);
}

} // namespace
} // namespace kl
