// The fake camera as a program, the way whole-binary tests run it.
#include "app_onvif/onvif.h"

#include "core/testing/captured_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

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
    const Error err = onvifCheckOnce(Context{}, {address, "viewer", "pw@1"},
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
    const Error err = onvifCheckOnce(Context{}, {address, "admin", "secret"}, [](const OnvifStream&) {});
    EXPECT_EQ(err.message(), "gdi failed, err=camera is not available at http://" + address +
                                 "/onvif/device_service or it does not support ONVIF services");
    cam.signal(SIGINT);
    EXPECT_TRUE(cam.wait().success());
    EXPECT_NE(cam.output().find("request GetDeviceInformation at /onvif/device_service"), std::string::npos)
        << cam.output();
}

// Profiles of their own and HTTP Digest, as a camera on the desk would be tried.
TEST(FakeCameraProgram, ServesItsProfilesBehindHttpDigest)
{
    CapturedProcess cam({FAKECAM_BINARY, "--http-auth", "digest", "--profile", "main:Main stream:H265:2560x1440:20",
                         "--profile", "sub:Sub stream:H264:640x360:10", "--stream-uri", "rtsp://127.0.0.1:8554/live",
                         "--verbose"});
    const std::string address = announcedAddress(cam);
    ASSERT_NE(address, "") << cam.output();
    for (const auto& [size, token, limit, seen] : {std::tuple{VideoSize{1280, 720}, "main", 20, 1},
                                                   std::tuple{VideoSize{640, 480}, "main", 20, 2},
                                                   std::tuple{VideoSize{320, 240}, "sub", 10, 1}}) {
        std::vector<OnvifStream> handed;
        const Error err = onvifCheckOnce(Context{}, {address, "admin", "secret", size},
                                         [&](const OnvifStream& s) { handed.push_back(s); });
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].uri, "rtsp://admin:secret@127.0.0.1:8554/live");
        EXPECT_EQ(handed[0].frameRateLimit, limit) << size.text();
        const std::string line = std::string("request GetStreamUri at /onvif/Media for profile ") + token +
                                 " with HTTP Digest";
        EXPECT_TRUE(cam.waitForOutputCount(line, static_cast<size_t>(seen))) << cam.output();
    }
    const Error wrong = onvifCheckOnce(Context{}, {address, "admin", "guess"}, [](const OnvifStream&) {});
    EXPECT_TRUE(wrong.is(errCameraLogin())) << wrong.message();
    cam.signal(SIGTERM);
    EXPECT_TRUE(cam.wait().success());
}

TEST(FakeCameraProgram, RefusesUnknownOptions)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--misbehave", "GetProfiles=explode"},
                                                 {"--http-auth", "ntlm"},
                                                 {"--profile", "main:Main:H264:1280x720"},
                                                 {"--profile", ":Main:H264:1280x720:25"},
                                                 {"--profile", "main:Main:H264:wide:25"},
                                                 {"--profile", "main:Main:H264:1280x720:-1"}}) {
        std::vector<std::string> argv = {FAKECAM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        CapturedProcess cam(argv);
        EXPECT_EQ(cam.wait().exitCode(), 2) << args.back();
    }
}

} // namespace
} // namespace kl
