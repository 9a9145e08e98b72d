#include "loopback_device.h"

#include "device_setup.h"
#include "placeholder.h"

#include "core/format.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace kl {

const ModuleLogger log_device("device");

namespace {

// The kernel's device behind the set-up, through a descriptor it may open again.
class KernelDevice final : public DeviceHandle {
public:
    KernelDevice(UniqueFD& fd, const std::string& path) : fd_(fd), path_(path) {}

    int request(unsigned long code, void* arg) override { return ::ioctl(fd_.get(), code, arg); }

    Error reopen() override
    {
        fd_.reset();
        return openDevice(path_, fd_);
    }

    // V4L2 takes its ioctls on a descriptor open for writing only.
    static Error openDevice(const std::string& path, UniqueFD& fd)
    {
        fd = UniqueFD(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd.isValid())
            return pathError("open", path, errno);
        return {};
    }

private:
    UniqueFD& fd_;
    const std::string& path_;
};

} // namespace

Error LoopbackDevice::open(const std::string& path, VideoSize size, LoopbackDevice& out,
                           const std::string& moduleVersionFile)
{
    UniqueFD fd;
    if (Error err = KernelDevice::openDevice(path, fd))
        return errorf("open failed, err=%w", err);

    v4l2_capability caps{};
    int r;
    do
        r = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return errorf("query capabilities failed, err=%w", pathError("ioctl VIDIOC_QUERYCAP", path, errno));
    log_device.debugf("%s is %q of driver %q", path, reinterpret_cast<const char*>(caps.card),
                      reinterpret_cast<const char*>(caps.driver));

    // What the module does with the set-up differs by version: the log and
    // every error of the set-up say which one this is.
    const std::string version = loopbackModuleVersion(moduleVersionFile);
    log_device.infof("v4l2loopback %s", version);
    const std::string name = path + " (v4l2loopback " + version + ")";

    KernelDevice kernel(fd, path);
    uint32_t keepFormatControl = 0;
    if (Error err = setUpLoopback(kernel, name, size, keepFormatControl))
        return err;

    LoopbackDevice device(std::move(fd), size, path);
    device.name_ = name;
    device.keepFormatControl_ = keepFormatControl;
    device.oneReader_ = loopbackOneReader(version);
    const std::vector<uint8_t> frame = placeholderFrame(size, PlaceholderMessage::Connecting);
    if (Error err = device.writeFrame(frame)) {
        device.giveBack();
        return errorf("write placeholder failed, err=%w", err);
    }
    out = std::move(device);
    return {};
}

void LoopbackDevice::giveBack()
{
    if (!fd_.isValid() || keepFormatControl_ == 0)
        return;
    KernelDevice kernel(fd_, path_);
    if (Error err = releaseKeepFormat(kernel, name_, keepFormatControl_))
        log_device.warningf("%v", err);
    else
        keepFormatControl_ = 0;
}

LoopbackDevice LoopbackDevice::adopt(UniqueFD fd, VideoSize size)
{
    std::string name = "descriptor " + std::to_string(fd.get());
    return LoopbackDevice(std::move(fd), size, std::move(name));
}

Error LoopbackDevice::writeFrame(std::span<const uint8_t> frame)
{
    if (frame.size() != size_.frameBytes())
        return errorf("write failed, err=a frame of %d bytes for %s of %s (%d bytes)", frame.size(), path_,
                      size_.text(), size_.frameBytes());
    ssize_t written;
    do
        written = ::write(fd_.get(), frame.data(), frame.size());
    while (written < 0 && errno == EINTR);
    if (written < 0)
        return errorf("write failed, err=%w", pathError("write", path_, errno));
    if (static_cast<size_t>(written) != frame.size())
        return errorf("write failed, err=write %s: %d of %d bytes written", path_, written, frame.size());
    return {};
}

} // namespace kl
