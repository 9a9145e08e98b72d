#include "app_loopback/loopback_device.h"

#include "app_loopback/placeholder.h"
#include "core/testing/temp_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <type_traits>

namespace kl {
namespace {

static_assert(!std::is_copy_constructible_v<LoopbackDevice> && std::is_move_constructible_v<LoopbackDevice>);

TEST(LoopbackDeviceTest, OpenNamesTheStepAndPathThatFailed)
{
    testing::TempDir tmp("kl-loopback");
    const std::string file = tmp.path() + "/frames";
    std::ofstream(file) << "not a device";
    const std::string absent = tmp.path() + "/video10";

    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing", absent, "open failed, err=open " + absent + ": no such file or directory"},
        {"regular file", file,
         "query capabilities failed, err=ioctl VIDIOC_QUERYCAP " + file + ": inappropriate ioctl for device"},
        {"character device that is no V4L2 device", "/dev/null",
         "query capabilities failed, err=ioctl VIDIOC_QUERYCAP /dev/null: inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        LoopbackDevice device;
        const Error err = LoopbackDevice::open(c.path, {320, 240}, device);
        EXPECT_EQ(err.message(), c.error) << c.name;
        EXPECT_EQ(device.fd(), -1) << c.name << ": nothing is kept";
    }
}

TEST(LoopbackDeviceTest, WriteFrameIsOneWriteOfTheWholeFrame)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFD reader(ends[0]);
    const VideoSize size{160, 120};
    LoopbackDevice device = LoopbackDevice::adopt(UniqueFD(ends[1]), size);
    EXPECT_EQ(device.fd(), ends[1]);
    EXPECT_EQ(device.size(), size);

    const std::vector<uint8_t> frame = placeholderFrame(size, PlaceholderMessage::Connecting);
    ASSERT_FALSE(device.writeFrame(frame));

    std::vector<uint8_t> received(frame.size() + 1);
    const ssize_t n = recv(reader.get(), received.data(), received.size(), MSG_DONTWAIT | MSG_TRUNC);
    ASSERT_EQ(n, static_cast<ssize_t>(size.frameBytes()));
    received.resize(static_cast<size_t>(n));
    EXPECT_EQ(received, frame);
    EXPECT_LT(recv(reader.get(), received.data(), received.size(), MSG_DONTWAIT), 0) << "exactly one message";
    EXPECT_EQ(errno, EAGAIN);
}

TEST(LoopbackDeviceTest, WriteFrameFailures)
{
    const VideoSize size{160, 120};
    const std::vector<uint8_t> frame(size.frameBytes());
    const std::vector<uint8_t> shortFrame(size.frameBytes() - 1);

    UniqueFD readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly.isValid());
    const std::string readOnlyName = "descriptor " + std::to_string(readOnly.get());
    LoopbackDevice unwritable = LoopbackDevice::adopt(std::move(readOnly), size);

    UniqueFD sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(sink.isValid());
    const std::string sinkName = "descriptor " + std::to_string(sink.get());
    LoopbackDevice writable = LoopbackDevice::adopt(std::move(sink), size);

    // A non-blocking pipe takes a big frame only up to its capacity.
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFD pipeReader(pipeEnds[0]);
    const int capacity = fcntl(pipeEnds[1], F_GETPIPE_SZ);
    const std::string pipeName = "descriptor " + std::to_string(pipeEnds[1]);
    const VideoSize big{1920, 1080};
    LoopbackDevice narrow = LoopbackDevice::adopt(UniqueFD(pipeEnds[1]), big);
    const std::vector<uint8_t> bigFrame(big.frameBytes());

    struct Case {
        const char* name;
        LoopbackDevice* device;
        const std::vector<uint8_t>* frame;
        std::string error;
    };
    const Case cases[] = {
        {"descriptor not open for writing", &unwritable, &frame,
         "write failed, err=write " + readOnlyName + ": bad file descriptor"},
        {"frame one byte short", &writable, &shortFrame,
         "write failed, err=a frame of 28799 bytes for " + sinkName + " of 160x120 (28800 bytes)"},
        {"short write", &narrow, &bigFrame,
         "write failed, err=write " + pipeName + ": " + std::to_string(capacity) + " of 3110400 bytes written"},
        {"whole frame", &writable, &frame, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.device->writeFrame(*c.frame).message(), c.error) << c.name;
}

} // namespace
} // namespace kl
