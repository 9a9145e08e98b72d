#include "frame_output.h"

#include "core/format.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kl {

Error writeWholeFrame(int fd, std::span<const uint8_t> frame, bool& written)
{
    written = false;
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (done == 0)
                return {}; // the reader lags: this frame is skipped
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                return errorf("wait to write the device (fd %d): %s", fd, errnoText(errno));
            continue;
        }
        return errorf("write to the device (fd %d): %s", fd, errnoText(errno));
    }
    written = true;
    return {};
}

FrameOutput::FrameOutput(int fd, size_t frameBytes, std::vector<uint8_t> placeholder,
                         std::function<void()> firstCameraWritten)
    : fd_(fd), frameBytes_(frameBytes), placeholder_(std::move(placeholder)),
      firstCameraWritten_(std::move(firstCameraWritten)), failed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writer_([this] { run(); })
{
}

FrameOutput::~FrameOutput()
{
    stop();
    writer_.join();
}

void FrameOutput::stop()
{
    std::unique_lock guard(lock_);
    stopping_ = true;
    wake_.notify_all();
    // Not a join: a thread's first exit pages in code, which took seconds on
    // a loaded machine, and the service waits for this before it writes.
    wake_.wait(guard, [&] { return !writing_; });
}

void FrameOutput::offerCamera(std::unique_ptr<CameraFrame> frame)
{
    std::unique_ptr<CameraFrame> replaced;
    {
        std::lock_guard guard(lock_);
        replaced = std::exchange(camera_, std::move(frame));
        lastCamera_ = Clock::now();
    }
    wake_.notify_all();
    // `replaced` goes out of scope here, its buffer unmapped outside the lock.
}

void FrameOutput::offerPlaceholder()
{
    {
        std::lock_guard guard(lock_);
        if (camera_)
            return;
        placeholderDue_ = true;
    }
    wake_.notify_all();
}

std::optional<FrameOutput::Clock::time_point> FrameOutput::lastCameraFrame() const
{
    std::lock_guard guard(lock_);
    return lastCamera_;
}

Error FrameOutput::failure() const
{
    std::lock_guard guard(lock_);
    return failure_;
}

uint64_t FrameOutput::written() const
{
    std::lock_guard guard(lock_);
    return written_;
}

void FrameOutput::run()
{
    std::vector<uint8_t> scratch;
    bool cameraWritten = false;
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || camera_ || placeholderDue_; });
        if (stopping_)
            return;
        std::unique_ptr<CameraFrame> camera = std::move(camera_);
        placeholderDue_ = false;
        writing_ = true;
        guard.unlock();

        std::span<const uint8_t> bytes(placeholder_);
        Error err;
        if (camera)
            err = camera->bytes(scratch, bytes);
        if (!err && bytes.size() != frameBytes_)
            err = errorf("a frame of %d bytes where the device takes %d", bytes.size(), frameBytes_);
        bool written = false;
        if (!err)
            err = writeWholeFrame(fd_, bytes, written);
        if (camera && written && !std::exchange(cameraWritten, true) && firstCameraWritten_)
            firstCameraWritten_();
        camera.reset();

        guard.lock();
        writing_ = false;
        wake_.notify_all();
        written_ += written ? 1 : 0;
        if (err) {
            failure_ = err;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(failed_.get(), &one, sizeof one);
            return;
        }
    }
}

} // namespace kl
