#pragma once

#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/video_size.h"

#include <cstdint>
#include <span>
#include <string>

namespace kl {

extern const ModuleLogger log_device;

// The service's one descriptor on the v4l2loopback device, open for writing
// with the I420 format of `size()` set, for the service's whole life. Every
// frame goes in with one write() of exactly size().frameBytes() bytes; the
// launcher inherits fd() and writes its frames through the same descriptor.
// Move-only. writeFrame() may run on any one thread at a time; the callers
// take turns (PlaceholderWriter::setLauncherRunning).
class LoopbackDevice {
public:
    LoopbackDevice() = default;
    LoopbackDevice(LoopbackDevice&&) = default;
    LoopbackDevice& operator=(LoopbackDevice&&) = default;

    // Opens `path`, sets the output format to I420 at `size` and 30 frames
    // per second, keeps that format across the times nobody holds the device
    // where the module offers that, and writes one "connecting" placeholder
    // frame, so an application that opens the device first sees a picture at
    // once. Logs the module's version, read from `moduleVersionFile`. Each
    // failure names its step, the path and the module's version:
    // "set format failed, err=/dev/video10 (v4l2loopback 0.15.0) took ...".
    static Error open(const std::string& path, VideoSize size, LoopbackDevice& out,
                      const std::string& moduleVersionFile = "/sys/module/v4l2loopback/version");
    // A descriptor that stands in for the device (a pipe, a socket, a file),
    // taken as is: for tests.
    static LoopbackDevice adopt(UniqueFD fd, VideoSize size);

    // The descriptor, close-on-exec: a launcher gets it through a dup2 in its
    // spawn. -1 for a device that was never opened.
    int fd() const { return fd_.get(); }
    VideoSize size() const { return size_; }
    // The module lets one application at a time read the device (0.13 and newer).
    bool oneReader() const { return oneReader_; }

    // Writes one whole frame with one write(), retried on EINTR; a frame of
    // another size than size().frameBytes() and a short write are errors.
    Error writeFrame(std::span<const uint8_t> frame);

    // Gives the device's format back to the module when the service ends
    // (keep_format to 0 where open() set it): a device nobody writes then no
    // longer offers capture without a format. The descriptor stays open.
    void giveBack();

private:
    LoopbackDevice(UniqueFD fd, VideoSize size, std::string path)
        : fd_(std::move(fd)), size_(size), path_(std::move(path))
    {
    }

    UniqueFD fd_;
    VideoSize size_;
    std::string path_;              // for errors
    std::string name_;              // the path and the module's version, for errors
    uint32_t keepFormatControl_ = 0; // the keep_format control open() set, 0 for none
    bool oneReader_ = false;
};

} // namespace kl
