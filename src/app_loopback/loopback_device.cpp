#include "loopback_device.h"

#include "placeholder.h"

#include "core/format.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace kl {

const ModuleLogger log_device("device");

namespace {

int retryIoctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

Error ioctlError(const char* step, const char* request, const std::string& path, int err)
{
    return errorf("%s failed, err=%w", step, pathError(std::string("ioctl ") + request, path, err));
}

std::string fourcc(uint32_t code)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text += c >= ' ' && c <= '~' ? c : '?';
    }
    return text;
}

std::string describe(const v4l2_pix_format& pix)
{
    return sprintf("%s %dx%d, %d bytes a line, %d a frame", fourcc(pix.pixelformat), pix.width, pix.height,
                   pix.bytesperline, pix.sizeimage);
}

// Where the module has "keep_format" (v4l2loopback 0.12), the device keeps its
// format when nobody holds it, so an application that opens it while the
// service restarts still finds the size it was promised. Newer modules have
// no such control; that is fine.
Error keepFormat(int fd, const std::string& path)
{
    v4l2_query_ext_ctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    while (retryIoctl(fd, VIDIOC_QUERY_EXT_CTRL, &query) == 0) {
        if (std::strncmp(query.name, "keep_format", sizeof query.name) == 0) {
            v4l2_control control{};
            control.id = query.id;
            control.value = 1;
            if (retryIoctl(fd, VIDIOC_S_CTRL, &control) < 0)
                return ioctlError("set keep_format", "VIDIOC_S_CTRL", path, errno);
            return {};
        }
        const uint32_t next = query.id | V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        query = {};
        query.id = next;
    }
    // EINVAL ends the list; ENOTTY is a device without controls.
    if (errno != EINVAL && errno != ENOTTY)
        return ioctlError("query controls", "VIDIOC_QUERY_EXT_CTRL", path, errno);
    log_device.debugf("%s has no keep_format control", path);
    return {};
}

Error setFormat(int fd, const std::string& path, VideoSize size)
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    v4l2_pix_format& pix = format.fmt.pix;
    pix.width = static_cast<uint32_t>(size.width);
    pix.height = static_cast<uint32_t>(size.height);
    pix.pixelformat = V4L2_PIX_FMT_YUV420;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = static_cast<uint32_t>(size.width);
    pix.sizeimage = static_cast<uint32_t>(size.frameBytes());
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    const v4l2_pix_format wanted = pix;
    if (retryIoctl(fd, VIDIOC_S_FMT, &format) < 0)
        return ioctlError("set format", "VIDIOC_S_FMT", path, errno);

    // The module answers with the format it already has once frames were
    // written (or kept), whatever was asked; its frame bytes may be rounded up
    // to whole pages, never down.
    const bool same = pix.pixelformat == wanted.pixelformat && pix.width == wanted.width &&
                      pix.height == wanted.height && pix.bytesperline == wanted.bytesperline &&
                      pix.sizeimage >= wanted.sizeimage;
    if (!same)
        return errorf("set format failed, err=%s took %s instead of %s", path, describe(pix), describe(wanted));
    return {};
}

// Applications see the output's frame interval as the camera's frame rate;
// 30 per second is what browsers and call programs ask for by default. Only
// announced, so a module that refuses it still works.
void announceFrameRate(int fd, const std::string& path)
{
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, 30};
    if (retryIoctl(fd, VIDIOC_S_PARM, &parm) < 0)
        log_device.warningf("set frame rate failed, err=%v", pathError("ioctl VIDIOC_S_PARM", path, errno));
}

} // namespace

Error LoopbackDevice::open(const std::string& path, VideoSize size, LoopbackDevice& out)
{
    // V4L2 takes its ioctls on a descriptor open for writing only.
    UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.isValid())
        return errorf("open failed, err=%w", pathError("open", path, errno));

    v4l2_capability caps{};
    if (retryIoctl(fd.get(), VIDIOC_QUERYCAP, &caps) < 0)
        return ioctlError("query capabilities", "VIDIOC_QUERYCAP", path, errno);
    log_device.debugf("%s is %q of driver %q", path, reinterpret_cast<const char*>(caps.card),
                      reinterpret_cast<const char*>(caps.driver));

    if (Error err = keepFormat(fd.get(), path))
        return err;
    if (Error err = setFormat(fd.get(), path, size))
        return err;
    announceFrameRate(fd.get(), path);

    LoopbackDevice device(std::move(fd), size, path);
    const std::vector<uint8_t> frame = placeholderFrame(size, PlaceholderMessage::Connecting);
    if (Error err = device.writeFrame(frame))
        return errorf("write placeholder failed, err=%w", err);
    out = std::move(device);
    return {};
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
