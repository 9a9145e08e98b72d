// The end-to-end test's application: opens a V4L2 capture device the way
// webcam programs do, and, because v4l2loopback with exclusive_caps offers
// capture only while a producer streams, closes and re-opens until it can
// capture. Then it reads frames by memory-mapped streaming and writes them
// with their times, for the host to check.
//
// v4l2loopback's writer refills a buffer while readers may still be copying
// it (GStreamer's v4l2sink gets the buffer it just queued straight back). So
// the reader runs at a real-time priority where it may, which lets it copy a
// frame right after it was written, before the next one is drawn into the same
// memory, and it drops a frame whose buffer was queued again while it copied
// (the buffer's timestamp changed): what such a copy holds is no one frame.
// A copy that ends while the writer may be refilling that very buffer (it
// has written the frames into all the other buffers since, so the next one
// goes into this one; the timestamp changes only once that write is done)
// is kept but marked: a torn frame so marked is the module's lending of the
// writer's buffers, unlocked, to the readers, not a frame written torn.
//
// usage: kinolink-e2e-reader DEVICE FRAMES OUTDIR LIMIT_SECONDS [FRAME_WAIT_SECONDS [AFTER_MOVE]]
// FRAME_WAIT_SECONDS (default 5): how long it waits for the next frame before
// it closes the device and opens it again. AFTER_MOVE: once the picture has
// moved, this many frames more end the reading, FRAMES or not (the
// placeholder comes first, for as long as the camera's stream takes).
// Prints "reading frames" when an opening gets its first frame, and "picture
// moves" when a frame first differs from the one before it.
// OUTDIR/frames.raw  the frames, each sizeimage bytes
// OUTDIR/frames.txt  key=value lines: the time of the first open (monotonic and
//                    wall clock), the format and frame rate, the attempts, the
//                    frames dropped as overwritten, the buffers, and per frame
//                    its time after the first open, bytesused, sequence and
//                    whether the copy may have met the writer's refill (0/1)
#include "core/unique_fd.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double now(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

std::string fourcc(uint32_t f)
{
    return {char(f & 0xff), char((f >> 8) & 0xff), char((f >> 16) & 0xff), char((f >> 24) & 0xff)};
}

// One mapped buffer of the device, unmapped when destroyed.
class Mapping {
public:
    Mapping(void* addr, size_t length) : addr_(addr), length_(length) {}
    Mapping(Mapping&& o) noexcept : addr_(o.addr_), length_(o.length_) { o.addr_ = MAP_FAILED; }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping()
    {
        if (addr_ != MAP_FAILED)
            munmap(addr_, length_);
    }
    const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }

private:
    void* addr_;
    size_t length_;
};

struct Frame {
    double t;
    uint32_t bytesused;
    uint32_t sequence;
    bool refilled; // the writer may have been refilling the buffer when the copy ended
    std::vector<uint8_t> data;
};

struct Capture {
    v4l2_pix_format fmt{};
    v4l2_fract timePerFrame{}; // 0/0 when the device does not tell
    std::vector<Frame> frames;
    size_t overwritten = 0; // frames whose buffer the writer queued again during the copy
    uint32_t buffers = 0;   // the buffers the device lent this reader
    bool moved = false;     // a frame differed from the one before it
    size_t movedAt = 0;     // the frames read when it did
    std::string why; // why this attempt ended without all frames
};

// Whether the capture has what was asked for: `count` frames, or
// `afterMove` frames after the picture moved.
bool complete(const Capture& cap, size_t count, size_t afterMove)
{
    return cap.frames.size() >= count || (afterMove > 0 && cap.moved && cap.frames.size() >= cap.movedAt + afterMove);
}

// One attempt: open, check for capture, stream frames until complete().
bool attempt(const char* device, size_t count, size_t afterMove, double deadline, int frameWaitMs, Capture& cap)
{
    kl::UniqueFD fd(open(device, O_RDWR | O_CLOEXEC));
    if (!fd.isValid()) {
        cap.why = std::string("open: ") + std::strerror(errno);
        return false;
    }
    v4l2_capability caps{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &caps) < 0) {
        cap.why = std::string("VIDIOC_QUERYCAP: ") + std::strerror(errno);
        return false;
    }
    const uint32_t devCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(devCaps & V4L2_CAP_VIDEO_CAPTURE)) {
        cap.why = "no video capture offered";
        return false;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd.get(), VIDIOC_G_FMT, &fmt) < 0) {
        cap.why = std::string("VIDIOC_G_FMT: ") + std::strerror(errno);
        return false;
    }
    cap.fmt = fmt.fmt.pix;
    // The frame rate the device announces, as a webcam program would ask.
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd.get(), VIDIOC_G_PARM, &parm) == 0)
        cap.timePerFrame = parm.parm.capture.timeperframe;
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd.get(), VIDIOC_REQBUFS, &req) < 0 || req.count == 0) {
        cap.why = std::string("VIDIOC_REQBUFS: ") + std::strerror(errno);
        return false;
    }
    cap.buffers = req.count;
    std::vector<Mapping> maps;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd.get(), VIDIOC_QUERYBUF, &buf) < 0) {
            cap.why = std::string("VIDIOC_QUERYBUF: ") + std::strerror(errno);
            return false;
        }
        void* addr = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), buf.m.offset);
        if (addr == MAP_FAILED) {
            cap.why = std::string("mmap: ") + std::strerror(errno);
            return false;
        }
        maps.emplace_back(addr, buf.length);
        if (xioctl(fd.get(), VIDIOC_QBUF, &buf) < 0) {
            cap.why = std::string("VIDIOC_QBUF: ") + std::strerror(errno);
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd.get(), VIDIOC_STREAMON, &type) < 0) {
        cap.why = std::string("VIDIOC_STREAMON: ") + std::strerror(errno);
        return false;
    }
    while (!complete(cap, count, afterMove)) {
        const int waitMs = static_cast<int>((deadline - now()) * 1000);
        pollfd p{fd.get(), POLLIN, 0};
        if (waitMs <= 0 || poll(&p, 1, std::min(waitMs, frameWaitMs)) <= 0) {
            cap.why = "no frame within " + std::to_string(frameWaitMs / 1000) + " s";
            break;
        }
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd.get(), VIDIOC_DQBUF, &buf) < 0) {
            cap.why = std::string("VIDIOC_DQBUF: ") + std::strerror(errno);
            break;
        }
        const double t = now();
        const size_t n = std::min<size_t>(cap.fmt.sizeimage, buf.bytesused);
        const uint8_t* src = maps[buf.index].data();
        std::vector<uint8_t> copy(src, src + n);
        v4l2_buffer after{};
        after.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        after.memory = V4L2_MEMORY_MMAP;
        after.index = buf.index;
        if (xioctl(fd.get(), VIDIOC_QUERYBUF, &after) < 0) {
            cap.why = std::string("VIDIOC_QUERYBUF: ") + std::strerror(errno);
            break;
        }
        // The newest frame in any buffer: once the writer has written the
        // frames up to this one's sequence + buffers - 1, its next write goes
        // into this buffer.
        uint32_t newest = buf.sequence;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer other{};
            other.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            other.memory = V4L2_MEMORY_MMAP;
            other.index = i;
            if (xioctl(fd.get(), VIDIOC_QUERYBUF, &other) == 0 && other.sequence > newest)
                newest = other.sequence;
        }
        const bool refilled = req.count > 0 && newest - buf.sequence + 1 >= req.count;
        if (after.timestamp.tv_sec == buf.timestamp.tv_sec && after.timestamp.tv_usec == buf.timestamp.tv_usec) {
            // Tells a waiting test that frames flow in this opening, and when
            // the picture first changes: the placeholder the device shows
            // until the camera's picture comes is one still frame.
            if (cap.frames.empty()) {
                std::printf("reading frames\n");
                std::fflush(stdout);
            } else if (!cap.moved && copy != cap.frames.back().data) {
                cap.moved = true;
                cap.movedAt = cap.frames.size();
                std::printf("picture moves\n");
                std::fflush(stdout);
            }
            cap.frames.push_back({t, buf.bytesused, buf.sequence, refilled, std::move(copy)});
        } else
            ++cap.overwritten;
        if (xioctl(fd.get(), VIDIOC_QBUF, &buf) < 0) {
            cap.why = std::string("VIDIOC_QBUF: ") + std::strerror(errno);
            break;
        }
    }
    xioctl(fd.get(), VIDIOC_STREAMOFF, &type);
    return complete(cap, count, afterMove);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: %s DEVICE FRAMES OUTDIR LIMIT_SECONDS [FRAME_WAIT_SECONDS [AFTER_MOVE]]\n", argv[0]);
        return 2;
    }
    const char* device = argv[1];
    const std::string out = argv[3];
    size_t count = 0;
    int limit = 0;
    std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), count);
    std::from_chars(argv[4], argv[4] + std::strlen(argv[4]), limit);
    int frameWait = 5;
    if (argc >= 6)
        std::from_chars(argv[5], argv[5] + std::strlen(argv[5]), frameWait);
    size_t afterMove = 0;
    if (argc == 7)
        std::from_chars(argv[6], argv[6] + std::strlen(argv[6]), afterMove);
    if (count == 0 || limit <= 0 || frameWait <= 0) {
        std::fprintf(stderr, "bad FRAMES or LIMIT_SECONDS\n");
        return 2;
    }

    // Not fatal: without the privilege the reader only copies later, and more
    // frames come out torn.
    const sched_param realtime{.sched_priority = 10};
    const bool isRealtime = sched_setscheduler(0, SCHED_FIFO, &realtime) == 0;

    const double firstOpen = now();
    const double firstOpenWall = now(CLOCK_REALTIME);
    const double deadline = firstOpen + limit;
    Capture cap;
    int attempts = 0;
    std::string firstWhy;
    for (;;) {
        ++attempts;
        cap = Capture{};
        if (attempt(device, count, afterMove, deadline, frameWait * 1000, cap))
            break;
        if (firstWhy.empty())
            firstWhy = cap.why;
        // A partial capture is kept only when time is up.
        if (now() + 0.2 >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    std::ofstream raw(out + "/frames.raw", std::ios::binary | std::ios::trunc);
    std::ofstream meta(out + "/frames.txt", std::ios::trunc);
    meta << "first_open=" << std::to_string(firstOpen) << "\n";
    meta << "first_open_wall=" << std::to_string(firstOpenWall) << "\n";
    meta << "attempts=" << attempts << "\n";
    meta << "realtime=" << (isRealtime ? 1 : 0) << "\n";
    meta << "overwritten=" << cap.overwritten << "\n";
    meta << "buffers=" << cap.buffers << "\n";
    meta << "first_failure=" << firstWhy << "\n";
    meta << "last_failure=" << cap.why << "\n";
    meta << "format=" << fourcc(cap.fmt.pixelformat) << "\n";
    meta << "width=" << cap.fmt.width << "\nheight=" << cap.fmt.height << "\n";
    meta << "bytesperline=" << cap.fmt.bytesperline << "\nsizeimage=" << cap.fmt.sizeimage << "\n";
    meta << "frame_rate=" << cap.timePerFrame.denominator << "/" << cap.timePerFrame.numerator << "\n";
    for (const Frame& f : cap.frames) {
        std::vector<uint8_t> data = f.data;
        data.resize(cap.fmt.sizeimage, 0);
        raw.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        meta << "frame=" << std::to_string(f.t - firstOpen) << " " << f.bytesused << " " << f.sequence << " "
             << (f.refilled ? 1 : 0) << "\n";
    }
    meta << "frames=" << cap.frames.size() << "\n";
    std::printf("%zu frames after %d attempt(s) (%zu dropped as overwritten while copied), first frame %.2f s after "
                "the first open%s%s\n",
                cap.frames.size(), attempts, cap.overwritten, cap.frames.empty() ? -1.0 : cap.frames.front().t - firstOpen,
                cap.why.empty() ? "" : "; last failure: ", cap.why.c_str());
    return complete(cap, count, afterMove) ? 0 : 1;
}
