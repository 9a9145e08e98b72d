#include "device_setup.h"

#include "loopback_device.h"

#include "core/format.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kl {

namespace {

int retryRequest(DeviceHandle& device, unsigned long code, void* arg)
{
    int r;
    do
        r = device.request(code, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

Error requestError(const char* step, const char* request, const std::string& name, int err)
{
    return errorf("%s failed, err=%w", step, pathError(std::string("ioctl ") + request, name, err));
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

// The id of the module's "keep_format" control, 0 where it has none.
Error findKeepFormat(DeviceHandle& device, const std::string& name, uint32_t& id)
{
    id = 0;
    v4l2_query_ext_ctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    while (retryRequest(device, VIDIOC_QUERY_EXT_CTRL, &query) == 0) {
        if (std::strncmp(query.name, "keep_format", sizeof query.name) == 0) {
            id = query.id;
            return {};
        }
        const uint32_t next = query.id | V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        query = {};
        query.id = next;
    }
    // EINVAL ends the list; ENOTTY is a device without controls.
    if (errno != EINVAL && errno != ENOTTY)
        return requestError("query controls", "VIDIOC_QUERY_EXT_CTRL", name, errno);
    return {};
}

Error setControl(DeviceHandle& device, const char* step, const std::string& name, uint32_t id, int value)
{
    v4l2_control control{};
    control.id = id;
    control.value = value;
    if (retryRequest(device, VIDIOC_S_CTRL, &control) < 0)
        return requestError(step, "VIDIOC_S_CTRL", name, errno);
    return {};
}

// A keep_format an earlier run left set freezes the format it had: cleared,
// and the device opened again, which on 0.12 lets the module forget the
// format once nobody else holds the device.
Error clearLeftKeepFormat(DeviceHandle& device, const std::string& name, uint32_t id)
{
    v4l2_control control{};
    control.id = id;
    if (retryRequest(device, VIDIOC_G_CTRL, &control) < 0)
        return requestError("read keep_format", "VIDIOC_G_CTRL", name, errno);
    if (control.value == 0)
        return {};
    log_device.infof("%s: keep_format was left set, clearing it", name);
    if (Error err = setControl(device, "clear keep_format", name, id, 0))
        return err;
    if (Error err = device.reopen())
        return errorf("open again failed, err=%s: %w", name, err);
    return {};
}

Error setFormat(DeviceHandle& device, const std::string& name, VideoSize size)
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
    if (retryRequest(device, VIDIOC_S_FMT, &format) < 0)
        return requestError("set format", "VIDIOC_S_FMT", name, errno);

    // A module whose format is fixed (frames written, kept, or held by an
    // application) answers with that format, whatever was asked; its frame
    // bytes may be rounded up to whole pages, never down.
    const bool same = pix.pixelformat == wanted.pixelformat && pix.width == wanted.width &&
                      pix.height == wanted.height && pix.bytesperline == wanted.bytesperline &&
                      pix.sizeimage >= wanted.sizeimage;
    if (!same)
        return errorf("set format failed, err=%s took %s instead of %s", name, describe(pix), describe(wanted));
    return {};
}

// Applications see the output's frame interval as the camera's frame rate;
// 30 per second is what browsers and call programs ask for by default. Only
// announced, so a module that refuses it still works.
void announceFrameRate(DeviceHandle& device, const std::string& name)
{
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, 30};
    if (retryRequest(device, VIDIOC_S_PARM, &parm) < 0)
        log_device.warningf("set frame rate failed, err=%v", pathError("ioctl VIDIOC_S_PARM", name, errno));
}

} // namespace

std::string loopbackModuleVersion(const std::string& versionFile)
{
    std::ifstream file(versionFile);
    std::string version;
    if (!std::getline(file, version) || version.empty())
        return "0.12 or older";
    return version;
}

bool loopbackOneReader(const std::string& version)
{
    int major = 0;
    int minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2)
        return false;
    return major > 0 || minor >= 13;
}

Error setUpLoopback(DeviceHandle& device, const std::string& name, VideoSize size, uint32_t& keepFormatControl)
{
    keepFormatControl = 0;
    uint32_t id = 0;
    if (Error err = findKeepFormat(device, name, id))
        return err;
    if (id != 0) {
        if (Error err = clearLeftKeepFormat(device, name, id))
            return err;
    }
    if (Error err = setFormat(device, name, size))
        return err;
    announceFrameRate(device, name);
    if (id == 0) {
        log_device.debugf("%s has no keep_format control", name);
        return {};
    }
    // The device offers capture with this format from now on, also between
    // the writes of its writers (0.14 and newer announce capture only while a
    // writer streams or keep_format is set), until releaseKeepFormat.
    if (Error err = setControl(device, "set keep_format", name, id, 1))
        return err;
    keepFormatControl = id;
    return {};
}

Error releaseKeepFormat(DeviceHandle& device, const std::string& name, uint32_t keepFormatControl)
{
    if (keepFormatControl == 0)
        return {};
    return setControl(device, "clear keep_format", name, keepFormatControl, 0);
}

} // namespace kl
