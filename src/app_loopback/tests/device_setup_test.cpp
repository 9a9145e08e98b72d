#include "app_loopback/device_setup.h"

#include "core/testing/temp_dir.h"

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace kl {
namespace {

constexpr uint32_t keepFormatId = 0x0098f900; // V4L2_CID_USER_BASE + 0x100 in the module
constexpr uint32_t sustainFramerateId = keepFormatId + 1;
const VideoSize wanted{320, 240};

// What the module's source does with the requests of the set-up, reduced to
// the state that decides the format a writer gets.
//  0.12: the format is fixed once frames were written (ready_for_capture) and
//        stays fixed after the last close only while keep_format is 1.
//  0.13: as 0.12, but keep_format or a reader also fix it, and another format
//        while frames were written is refused (EBUSY).
//  0.15: keep_format freezes the format the device has, whatever is asked;
//        so does another opener that holds a format.
class ModelDevice : public DeviceHandle {
public:
    enum class Version { V0_12, V0_13, V0_15 };
    explicit ModelDevice(Version version) : version_(version) {}

    // The state an earlier run or another application left.
    bool keepFormat = false;
    bool framesWritten = false;       // 0.12's ready_for_capture
    bool otherOpenerHasFormat = false; // 0.13: a reader streams; 0.15: an application holds a format
    bool reopenFails = false;
    v4l2_pix_format format = bgr4(640, 480);

    static v4l2_pix_format bgr4(uint32_t width, uint32_t height)
    {
        v4l2_pix_format pix{};
        pix.width = width;
        pix.height = height;
        pix.pixelformat = V4L2_PIX_FMT_BGR32;
        pix.bytesperline = width * 4;
        pix.sizeimage = width * height * 4;
        return pix;
    }

    // The set-up's own frames: 0.12 fixes the format with the first.
    void write() { framesWritten = true; }
    void closeLast()
    {
        ownsFormat_ = false;
        if (!keepFormat)
            framesWritten = false;
    }
    // What an application that opens the device alone finds.
    bool offersCaptureWithoutFormat() const
    {
        return version_ == Version::V0_15 && keepFormat && !ownsFormat_;
    }

    int request(unsigned long code, void* arg) override
    {
        switch (code) {
        case VIDIOC_QUERY_EXT_CTRL:
            return queryControl(*static_cast<v4l2_query_ext_ctrl*>(arg));
        case VIDIOC_G_CTRL: {
            auto& control = *static_cast<v4l2_control*>(arg);
            if (control.id != keepFormatId && control.id != sustainFramerateId)
                return fail(EINVAL);
            control.value = control.id == keepFormatId ? keepFormat : 0;
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto& control = *static_cast<v4l2_control*>(arg);
            if (control.id != keepFormatId)
                return control.id == sustainFramerateId ? 0 : fail(EINVAL);
            keepFormat = control.value != 0;
            return 0;
        }
        case VIDIOC_S_FMT:
            return setFormat(*static_cast<v4l2_format*>(arg));
        case VIDIOC_S_PARM:
            // 0.15 takes the output's parameters only from a writer with a format.
            return version_ == Version::V0_15 && !ownsFormat_ ? fail(EINVAL) : 0;
        default:
            return fail(ENOTTY);
        }
    }

    Error reopen() override
    {
        ++reopens;
        closeLast();
        return reopenFails ? Error("open /dev/video10: no such file or directory") : Error{};
    }

    int reopens = 0;

private:
    static int fail(int err)
    {
        errno = err;
        return -1;
    }

    int queryControl(v4l2_query_ext_ctrl& query)
    {
        const uint32_t after = query.id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        const uint32_t next = after < keepFormatId ? keepFormatId : after + 1;
        if (next > sustainFramerateId)
            return fail(EINVAL);
        query = {};
        query.id = next;
        std::strcpy(query.name, next == keepFormatId ? "keep_format" : "sustain_framerate");
        return 0;
    }

    int setFormat(v4l2_format& request)
    {
        if (request.type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
            return fail(EINVAL);
        bool fixed = keepFormat || otherOpenerHasFormat;
        if (version_ == Version::V0_12)
            fixed = framesWritten;
        else if (version_ == Version::V0_13)
            fixed = fixed || framesWritten;
        if (fixed) {
            const bool other = request.fmt.pix.width != format.width || request.fmt.pix.height != format.height ||
                               request.fmt.pix.pixelformat != format.pixelformat;
            if (version_ == Version::V0_13 && framesWritten && other)
                return fail(EBUSY);
            request.fmt.pix = format;
            return 0;
        }
        v4l2_pix_format& pix = request.fmt.pix;
        pix.bytesperline = pix.width;
        pix.sizeimage = pix.width * pix.height * 3 / 2;
        if (version_ == Version::V0_12)
            pix.sizeimage = (pix.sizeimage + 4095) / 4096 * 4096; // the module's buffers are whole pages
        format = pix;
        ownsFormat_ = true;
        return 0;
    }

    Version version_;
    bool ownsFormat_ = false;
};

using Version = ModelDevice::Version;

TEST(DeviceSetUpTest, TheFormatIsSetAndKeptOnEveryModuleVersion)
{
    struct Case {
        const char* name;
        Version version;
        // What an earlier run left: keep_format set with another format.
        bool leftKept;
        bool applicationHoldsFormat;
        // Another writer wrote another format, without keep_format.
        bool writtenByAnother;
        std::string error; // empty: the set-up succeeds
    };
    const std::string tookOther = "set format failed, err=video10 (v4l2loopback test) took BGR4 640x480, 2560 bytes "
                                  "a line, 1228800 a frame instead of YU12 320x240, 320 bytes a line, 115200 a frame";
    const std::string busy =
        "set format failed, err=ioctl VIDIOC_S_FMT video10 (v4l2loopback test): device or resource busy";
    const Case cases[] = {
        {"0.12, freshly loaded", Version::V0_12, false, false, false, ""},
        {"0.12, keep_format left set by an earlier run", Version::V0_12, true, false, false, ""},
        {"0.12, another writer's format", Version::V0_12, false, false, true, tookOther},
        {"0.13, freshly loaded", Version::V0_13, false, false, false, ""},
        {"0.13, keep_format left set by an earlier run", Version::V0_13, true, false, false, ""},
        {"0.13, a reader streams another format", Version::V0_13, false, true, false, tookOther},
        {"0.13, another writer's format", Version::V0_13, false, false, true, busy},
        {"0.15, freshly loaded", Version::V0_15, false, false, false, ""},
        {"0.15, keep_format left set by an earlier run", Version::V0_15, true, false, false, ""},
        {"0.15, an application holds another format", Version::V0_15, false, true, false, tookOther},
    };
    for (const Case& c : cases) {
        ModelDevice device(c.version);
        if (c.leftKept) {
            device.keepFormat = true;
            device.framesWritten = true;
        }
        device.otherOpenerHasFormat = c.applicationHoldsFormat;
        device.framesWritten = device.framesWritten || c.writtenByAnother;

        uint32_t control = 1234;
        const Error err = setUpLoopback(device, "video10 (v4l2loopback test)", wanted, control);
        EXPECT_EQ(err.message(), c.error) << c.name;
        EXPECT_EQ(device.reopens, c.leftKept ? 1 : 0) << c.name << ": opened again only to drop a kept format";
        if (!c.error.empty()) {
            EXPECT_EQ(control, 0u) << c.name << ": nothing to give back";
            EXPECT_FALSE(device.keepFormat) << c.name;
            continue;
        }
        EXPECT_EQ(device.format.pixelformat, V4L2_PIX_FMT_YUV420) << c.name;
        EXPECT_EQ(device.format.width, 320u) << c.name;
        EXPECT_EQ(device.format.height, 240u) << c.name;
        EXPECT_TRUE(device.keepFormat) << c.name << ": kept while the service restarts";
        EXPECT_EQ(control, keepFormatId) << c.name;

        // The service ends: the module gets the format back.
        device.write();
        ASSERT_FALSE(releaseKeepFormat(device, "video10", control)) << c.name;
        device.closeLast();
        EXPECT_FALSE(device.keepFormat) << c.name;
        EXPECT_FALSE(device.offersCaptureWithoutFormat()) << c.name;
    }
}

TEST(DeviceSetUpTest, AModuleWithoutKeepFormatGetsTheFormatAlone)
{
    // The stand-in device of the service's sandbox and other drivers: no controls.
    class NoControls : public ModelDevice {
    public:
        NoControls() : ModelDevice(Version::V0_12) {}
        int request(unsigned long code, void* arg) override
        {
            if (code == VIDIOC_QUERY_EXT_CTRL || code == VIDIOC_S_CTRL || code == VIDIOC_G_CTRL) {
                errno = EINVAL;
                return -1;
            }
            return ModelDevice::request(code, arg);
        }
    } device;
    uint32_t control = 1234;
    ASSERT_FALSE(setUpLoopback(device, "video10", wanted, control));
    EXPECT_EQ(control, 0u);
    EXPECT_EQ(device.format.width, 320u);
    EXPECT_FALSE(releaseKeepFormat(device, "video10", control)) << "nothing to give back";
}

TEST(DeviceSetUpTest, ARefusedStepNamesItselfTheDeviceAndTheModule)
{
    class Refusing : public ModelDevice {
    public:
        explicit Refusing(unsigned long refused) : ModelDevice(Version::V0_15), refused_(refused) {}
        int request(unsigned long code, void* arg) override
        {
            if (code == refused_) {
                errno = EBUSY;
                return -1;
            }
            return ModelDevice::request(code, arg);
        }

    private:
        unsigned long refused_;
    };
    const std::string name = "/dev/video10 (v4l2loopback 0.15.0)";
    struct Case {
        unsigned long refused;
        bool leftKept; // keep_format left set: cleared first
        std::string error;
    };
    const Case cases[] = {
        {VIDIOC_QUERY_EXT_CTRL, false,
         "query controls failed, err=ioctl VIDIOC_QUERY_EXT_CTRL " + name + ": device or resource busy"},
        {VIDIOC_G_CTRL, false,
         "read keep_format failed, err=ioctl VIDIOC_G_CTRL " + name + ": device or resource busy"},
        {VIDIOC_S_CTRL, true,
         "clear keep_format failed, err=ioctl VIDIOC_S_CTRL " + name + ": device or resource busy"},
        {VIDIOC_S_FMT, false, "set format failed, err=ioctl VIDIOC_S_FMT " + name + ": device or resource busy"},
        {VIDIOC_S_CTRL, false,
         "set keep_format failed, err=ioctl VIDIOC_S_CTRL " + name + ": device or resource busy"},
    };
    for (const Case& c : cases) {
        Refusing device(c.refused);
        device.keepFormat = c.leftKept;
        uint32_t control = 1234;
        EXPECT_EQ(setUpLoopback(device, name, wanted, control).message(), c.error);
        EXPECT_EQ(control, 0u) << c.error;
    }

    ModelDevice gone(Version::V0_15);
    gone.keepFormat = true;
    gone.reopenFails = true;
    uint32_t control = 1234;
    EXPECT_EQ(setUpLoopback(gone, name, wanted, control).message(),
              "open again failed, err=" + name + ": open /dev/video10: no such file or directory");
}

TEST(DeviceSetUpTest, TheModuleVersionComesFromSysfs)
{
    testing::TempDir tmp("kl-module-version");
    const std::string file = tmp.path() + "/version";
    std::ofstream(file) << "0.15.0\n";
    EXPECT_EQ(loopbackModuleVersion(file), "0.15.0");
    EXPECT_EQ(loopbackModuleVersion(tmp.path() + "/missing"), "0.12 or older") << "0.12 has no such file";

    const std::pair<const char*, bool> oneReader[] = {
        {"0.12 or older", false}, {"0.13.2", true}, {"0.14.0", true}, {"0.15.3", true}, {"1.0", true}, {"", false}};
    for (const auto& [version, expected] : oneReader)
        EXPECT_EQ(loopbackOneReader(version), expected) << version;
}

} // namespace
} // namespace kl
