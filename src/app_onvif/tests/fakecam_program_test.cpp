// The fake camera as a program, the way whole-binary tests run it.
#include "app_onvif/onvif.h"

#include "core/testing/captured_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

namespace kl {
namespace {

using testing::CapturedProcess;

// The "host:port" that the program announces, or "" when it ended first.
std::string announcedAddress(CapturedProcess& cam)
{
    if (!cam.waitForOutput("\n"))
        return "";
    std::smatch m;
    const std::string out = cam.output();
    if (!std::regex_search(out, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)\n")))
        return "";
    return m[1].str();
}

TEST(FakeCameraProgram, ServesTheConfiguredCameraUntilTerminated)
{
    CapturedProcess cam({FAKECAM_BINARY, "--port", "0", "--user", "viewer", "--password", "pw@1", "--stream-uri",
                         "rtsp://127.0.0.1:8554/live", "--profiles", "3", "--style", "local", "--clock-offset",
                         "-7200", "--tz", "CST-8", "--no-utc"});
    const std::string address = announcedAddress(cam);
    ASSERT_NE(address, "") << cam.output();
    std::vector<std::string> handed;
    const Error err = onvifCheckOnce(Context{}, address, "viewer", "pw@1",
                                     [&](const OnvifStream& s) { handed.push_back(s.uri); });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(handed, std::vector<std::string>{"rtsp://viewer:pw%401@127.0.0.1:8554/live"});
    cam.signal(SIGTERM);
    EXPECT_TRUE(cam.wait().success());
}

TEST(FakeCameraProgram, MisbehavesAsTold)
{
    CapturedProcess cam({FAKECAM_BINARY, "--misbehave", "GetDeviceInformation=status:403", "--verbose"});
    const std::string address = announcedAddress(cam);
    ASSERT_NE(address, "") << cam.output();
    const Error err = onvifCheckOnce(Context{}, address, "admin", "secret", [](const OnvifStream&) {});
    EXPECT_EQ(err.message(), "gdi failed, err=camera is not available at http://" + address +
                                 "/onvif/device_service or it does not support ONVIF services");
    cam.signal(SIGINT);
    EXPECT_TRUE(cam.wait().success());
    EXPECT_NE(cam.output().find("request GetDeviceInformation at /onvif/device_service"), std::string::npos)
        << cam.output();
}

TEST(FakeCameraProgram, RefusesUnknownOptions)
{
    CapturedProcess cam({FAKECAM_BINARY, "--misbehave", "GetProfiles=explode"});
    EXPECT_EQ(cam.wait().exitCode(), 2);
}

} // namespace
} // namespace kl
