// The device's one writer: each frame in one write of its exact size, never
// interleaved; frames kept tight from GStreamer's padded rows; a reader gone
// is an error the main loop sees.
#include "app_stream/frame_output.h"
#include "app_stream/stream.h"
#include "app_stream/tests/seqpacket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::BytesFrame;
using testing::SeqPacket;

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

// A camera frame whose bytes are ready only once the test opens its gate:
// the writer is on its way to write it meanwhile.
class GatedFrame : public CameraFrame {
public:
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false; // guarded by lock
        bool open = false;    // guarded by lock
    };
    GatedFrame(Gate& gate, std::vector<uint8_t> bytes) : gate_(gate), bytes_(std::move(bytes)) {}
    Error bytes(std::vector<uint8_t>&, std::span<const uint8_t>& out) override
    {
        std::unique_lock guard(gate_.lock);
        gate_.entered = true;
        gate_.changed.notify_all();
        gate_.changed.wait(guard, [&] { return gate_.open; });
        out = bytes_;
        return {};
    }

private:
    Gate& gate_;
    std::vector<uint8_t> bytes_;
};

// Once stop() returns nothing is written any more, whatever is offered: the
// service writes the device from then on. A frame on its way out when it is
// called is written before it returns.
TEST(FrameOutput, NothingIsWrittenOnceStopReturns)
{
    constexpr size_t frameBytes = 64;
    SeqPacket socket;
    const UniqueFD marker(::fcntl(socket.writer.get(), F_DUPFD_CLOEXEC, 0));
    FrameOutput output(socket.writer.get(), frameBytes, std::vector<uint8_t>(frameBytes, 0x11));
    GatedFrame::Gate gate;
    output.offerCamera(std::make_unique<GatedFrame>(gate, std::vector<uint8_t>(frameBytes, 0x22)));
    {
        std::unique_lock guard(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(guard, 20s, [&] { return gate.entered; }));
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        output.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped) << "stop() returned while a frame was on its way out";
    {
        std::scoped_lock guard(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    stopper.join();
    output.offerPlaceholder();
    output.offerCamera(std::make_unique<BytesFrame>(std::vector<uint8_t>(frameBytes, 0x33)));
    // Behind every frame written before stop() returned.
    const uint8_t byte = 0;
    ASSERT_EQ(::write(marker.get(), &byte, 1), 1);
    EXPECT_EQ(socket.next(frameBytes), std::vector<uint8_t>(frameBytes, 0x22)) << "the frame on its way came first";
    EXPECT_EQ(socket.next(frameBytes).size(), 1u) << "then the marker";
    pollfd p{socket.reader.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "written after stop() returned";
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


} // namespace
} // namespace kl
