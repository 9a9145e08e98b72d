// One check against the fake camera, case by case.
#include "app_onvif/onvif.h"
#include "app_onvif/profile.h"
#include "app_onvif/testing/fake_camera.h"

#include "core/testing/free_port.h"
#include "core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::AnswerStyle;
using testing::FakeCamera;
using testing::FakeCameraConfig;
using testing::FakeProfile;
using testing::HttpAuth;
using testing::LogCapture;
using testing::Misbehaviour;
using testing::MisbehaviourSetting;

const std::string password = "S3cr3t@:pw";
const std::string escapedPassword = "S3cr3t%40%3Apw";
// The onvif lines, each as its level and message.
const std::string deviceInfo =
    "INFO device info={Manufacturer:Kinolink Model:FakeCam 1 FirmwareVersion:V5.5.0 build 200101 "
    "SerialNumber:FC0123456789 HardwareID:88}";

std::vector<std::string> onvifLines(const LogCapture& logs)
{
    std::vector<std::string> out;
    for (const std::string& m : logs.messages())
        if (m.compare(4, 7, " onvif ") == 0)
            out.push_back(m.substr(0, 4) + " " + m.substr(11));
    return out;
}

MisbehaviourSetting status(int code)
{
    MisbehaviourSetting m;
    m.kind = Misbehaviour::HttpStatus;
    m.status = code;
    return m;
}

MisbehaviourSetting bareStatus(int code)
{
    MisbehaviourSetting m = status(code);
    m.challenge = false;
    return m;
}

MisbehaviourSetting kind(Misbehaviour k)
{
    MisbehaviourSetting m;
    m.kind = k;
    return m;
}

struct CheckCase {
    std::string name = {};
    std::function<void(FakeCameraConfig&)> camera = {};
    // The result: the URI handed over, or else the error text ({camera} stands for "host:port").
    std::string uri = {};
    std::string error = {};
    bool errorIsPrefix = false;
    // The failure's kind, where it has one.
    const Error& (*kind)() = nullptr;
    std::string camUser = "admin";
    OnvifTimings timings = {};
    // The onvif messages of the check, when they matter beyond the usual ones ({camera} as above).
    std::optional<std::vector<std::string>> messages = {};
    // What the check is told to choose by.
    VideoSize videoSize = defaultVideoSize;
    std::string cameraProfile = {};
    // On success, the profile whose stream the check asked for and its frame
    // rate limit; empty: the camera's first profile.
    std::string streamToken = {};
    int frameRateLimit = 0;
};

// ctest shows a case by its name instead of its bytes.
void PrintTo(const CheckCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string fill(std::string text, const std::string& camera)
{
    for (size_t at; (at = text.find("{camera}")) != std::string::npos;)
        text.replace(at, 8, camera);
    return text;
}

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, AgainstTheFakeCamera)
{
    const CheckCase& c = GetParam();
    FakeCameraConfig config;
    config.user = c.camUser;
    config.password = password;
    config.style = AnswerStyle::Env;
    if (c.camera)
        c.camera(config);
    FakeCamera cam(config);
    ASSERT_TRUE(cam.running());

    LogCapture logs;
    std::vector<std::string> handed;
    int frameRateLimit = -1;
    const Error err = onvifCheckOnce(Context{}, {cam.address(), c.camUser, password, c.videoSize, c.cameraProfile},
                                     [&](const OnvifStream& s) {
                                         handed.push_back(s.uri);
                                         frameRateLimit = s.frameRateLimit;
                                     },
                                     c.timings);

    if (c.error.empty()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(handed, std::vector<std::string>{c.uri});
        EXPECT_EQ(cam.operations(), (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities",
                                                               "GetDeviceInformation", "GetProfiles", "GetStreamUri"}));
        ASSERT_FALSE(config.profiles.empty());
        const FakeProfile& first = config.profiles.front();
        EXPECT_EQ(cam.requests().back().profileToken, c.streamToken.empty() ? first.token : c.streamToken);
        EXPECT_EQ(frameRateLimit, c.streamToken.empty() ? first.frameRateLimit : c.frameRateLimit);
    } else {
        ASSERT_TRUE(err);
        const std::string expected = fill(c.error, cam.address());
        if (c.errorIsPrefix)
            EXPECT_EQ(err.message().substr(0, expected.size()), expected) << err.message();
        else
            EXPECT_EQ(err.message(), expected);
        EXPECT_TRUE(handed.empty());
        for (const auto k : {&errCameraUnreachable, &errCameraNotOnvif, &errCameraLogin, &errCameraFault,
                             &errCameraAddress})
            EXPECT_EQ(err.is(k()), c.kind == k) << "kind " << k().message() << " of " << err.message();
    }
    if (c.messages) {
        std::vector<std::string> expected;
        for (const std::string& m : *c.messages)
            expected.push_back(fill(m, cam.address()));
        EXPECT_EQ(onvifLines(logs), expected);
    }

    // Whatever the camera did, the requests kept their form, and the password stayed out of every text.
    EXPECT_EQ(cam.violations(), std::vector<std::string>{});
    for (const std::string& line : logs.lines())
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
    EXPECT_EQ(err.message().find("S3cr3t"), std::string::npos);
}

std::vector<std::string> usualMessages(const std::string& streamUri)
{
    return {deviceInfo, "DEBU onvif profiles:", "DEBU \t#0: `mainStream` `Profile_1`",
            "DEBU using profile `mainStream` `Profile_1`: H264 1920x1080", "DEBU stream uri " + streamUri};
}

const std::string basicWarning =
    "WARN the camera at http://{camera}/onvif/device_service offers only HTTP Basic authentication: the password "
    "goes to it unprotected, readable by anyone on the network; turn on Digest authentication in the camera's "
    "settings if it has it";

// The lines of a check among `profiles` that uses the one `chosen` describes, after `warnings`.
std::vector<std::string> profileMessages(const std::vector<FakeProfile>& profiles, const std::string& chosen,
                                         const std::vector<std::string>& warnings = {})
{
    std::vector<std::string> out = {deviceInfo, "DEBU onvif profiles:"};
    for (size_t i = 0; i < profiles.size(); ++i)
        out.push_back("DEBU \t#" + std::to_string(i) + ": `" + profiles[i].name + "` `" + profiles[i].token + "`");
    out.insert(out.end(), warnings.begin(), warnings.end());
    out.push_back("DEBU using profile " + chosen);
    out.push_back("DEBU stream uri rtsp://127.0.0.1:554/Streaming/Channels/101");
    return out;
}

// A main stream of the sensor's size and a small sub stream, as most cameras come.
const std::vector<FakeProfile> mainAndSub = {
    {.name = "main", .token = "tokM", .frameRateLimit = 20, .encoding = "H265", .width = 2560, .height = 1440},
    {.name = "sub", .token = "tokS", .frameRateLimit = 10, .encoding = "H264", .width = 640, .height = 360},
};
const std::vector<FakeProfile> fullAndHd = {
    {.name = "full", .token = "tokF", .frameRateLimit = 25, .encoding = "H264", .width = 1920, .height = 1080},
    {.name = "hd", .token = "tokH", .frameRateLimit = 15, .encoding = "H264", .width = 1280, .height = 720},
};
const std::vector<FakeProfile> allSmall = {
    {.name = "qvga", .token = "tokQ", .frameRateLimit = 10, .encoding = "JPEG", .width = 320, .height = 240},
    {.name = "vga", .token = "tokV", .frameRateLimit = 12, .encoding = "H264", .width = 640, .height = 480},
};
// Each of the first two is larger than 1280x720 in one dimension only.
const std::vector<FakeProfile> oneDimensionShort = {
    {.name = "wide", .token = "tokW", .frameRateLimit = 5, .encoding = "H264", .width = 1920, .height = 640},
    {.name = "tall", .token = "tokT", .frameRateLimit = 6, .encoding = "H264", .width = 960, .height = 1080},
    {.name = "big", .token = "tokB", .frameRateLimit = 7, .encoding = "H264", .width = 2560, .height = 1440},
};
const std::vector<FakeProfile> noResolutions = {
    {.name = "a", .token = "tokA", .frameRateLimit = 8, .encoding = "JPEG", .width = 0, .height = 0},
    {.name = "b", .token = "tokB", .frameRateLimit = 9, .encoding = "", .width = 0, .height = 0},
};

std::function<void(FakeCameraConfig&)> withProfiles(const std::vector<FakeProfile>& profiles)
{
    return [profiles](FakeCameraConfig& c) { c.profiles = profiles; };
}

std::function<void(FakeCameraConfig&)> withHttpAuth(HttpAuth auth, std::string cameraPassword = password)
{
    return [auth, cameraPassword](FakeCameraConfig& c) {
        c.httpAuth = auth;
        c.password = cameraPassword;
    };
}

const std::string defaultStream = "rtsp://127.0.0.1:554/Streaming/Channels/101";
const std::string withCredentials = "rtsp://admin:" + escapedPassword + "@127.0.0.1:554/Streaming/Channels/101";

const CheckCase checkCases[] = {
    {.name = "SoapEnvPrefixesAndVendorExtensions",
     .camera = [](FakeCameraConfig& c) { c.style = AnswerStyle::SoapEnv; },
     .uri = withCredentials,
     .messages = usualMessages(defaultStream)},
    {.name = "EnvPrefixes", .camera = {}, .uri = withCredentials, .messages = usualMessages(defaultStream)},
    {.name = "PrefixesDeclaredOnTheAnswerElement",
     .camera = [](FakeCameraConfig& c) { c.style = AnswerStyle::Local; },
     .uri = withCredentials},
    {.name = "EmptyUserSendsNoSecurityAndAColonBeforeThePassword",
     .camera = {},
     .uri = "rtsp://:" + escapedPassword + "@127.0.0.1:554/Streaming/Channels/101",
     .camUser = ""},
    {.name = "UriWithItsOwnUserKeepsItsUserInformation",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "rtsp://viewer:own%3Apw@127.0.0.1:554/live"; },
     .uri = "rtsp://viewer:own%3Apw@127.0.0.1:554/live",
     .messages = usualMessages("rtsp://viewer:***@127.0.0.1:554/live")},
    {.name = "UriWithItsOwnUserWithoutPassword",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "rtsp://viewer@127.0.0.1/live"; },
     .uri = "rtsp://viewer@127.0.0.1/live"},
    {.name = "UriWithAnEmptyUserNameGetsTheCredentials",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "rtsp://:x@127.0.0.1/live"; },
     .uri = "rtsp://admin:" + escapedPassword + "@127.0.0.1/live",
     .messages = usualMessages("rtsp://:***@127.0.0.1/live")},
    {.name = "UriSchemeInLowerCaseRestAsReceived",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "RTSP://127.0.0.1:8554/ch1/main?subtype=0&x=%2F#frag"; },
     .uri = "rtsp://admin:" + escapedPassword + "@127.0.0.1:8554/ch1/main?subtype=0&x=%2F#frag"},
    {.name = "ThreeProfilesOfOneSizeAllLoggedFirstUsed",
     .camera =
         [](FakeCameraConfig& c) {
             c.profiles = {{"main", "tok0"}, {"sub", "tok1"}, {"third one", "tok2"}};
         },
     .uri = withCredentials,
     .messages = std::vector<std::string>{deviceInfo, "DEBU onvif profiles:", "DEBU \t#0: `main` `tok0`",
                                          "DEBU \t#1: `sub` `tok1`", "DEBU \t#2: `third one` `tok2`",
                                          "DEBU using profile `main` `tok0`: H264 1920x1080",
                                          "DEBU stream uri " + defaultStream}},
    // The profile that fits the device's size.
    {.name = "MainStreamWhenTheSubStreamIsTooSmall",
     .camera = withProfiles(mainAndSub),
     .uri = withCredentials,
     .messages = profileMessages(mainAndSub, "`main` `tokM`: H265 2560x1440"),
     .streamToken = "tokM",
     .frameRateLimit = 20},
    {.name = "SmallestThatIsLargeEnough",
     .camera = withProfiles(fullAndHd),
     .uri = withCredentials,
     .messages = profileMessages(fullAndHd, "`hd` `tokH`: H264 1280x720"),
     .streamToken = "tokH",
     .frameRateLimit = 15},
    {.name = "AnotherVideoSizeAnotherProfile",
     .camera = withProfiles(fullAndHd),
     .uri = withCredentials,
     .videoSize = {1920, 1080},
     .streamToken = "tokF",
     .frameRateLimit = 25},
    {.name = "NothingLargeEnoughTakesTheLargest",
     .camera = withProfiles(allSmall),
     .uri = withCredentials,
     .messages = profileMessages(allSmall, "`vga` `tokV`: H264 640x480"),
     .streamToken = "tokV",
     .frameRateLimit = 12},
    {.name = "LargeEnoughInBothDimensions",
     .camera = withProfiles(oneDimensionShort),
     .uri = withCredentials,
     .streamToken = "tokB",
     .frameRateLimit = 7},
    {.name = "NoResolutionsTakesTheFirst",
     .camera = withProfiles(noResolutions),
     .uri = withCredentials,
     .messages = profileMessages(noResolutions, "`a` `tokA`: JPEG, resolution not given"),
     .streamToken = "tokA",
     .frameRateLimit = 8},
    {.name = "NeitherEncodingNorResolution",
     .camera = withProfiles(noResolutions),
     .uri = withCredentials,
     .messages = profileMessages(noResolutions, "`b` `tokB`: encoding not given, resolution not given"),
     .cameraProfile = "tokB",
     .streamToken = "tokB",
     .frameRateLimit = 9},
    {.name = "CameraProfileOverridesTheChoice",
     .camera = withProfiles(mainAndSub),
     .uri = withCredentials,
     .messages = profileMessages(mainAndSub, "`sub` `tokS`: H264 640x360"),
     .cameraProfile = "tokS",
     .streamToken = "tokS",
     .frameRateLimit = 10},
    {.name = "UnknownCameraProfileWarnsAndChoosesAsUsual",
     .camera = withProfiles(mainAndSub),
     .uri = withCredentials,
     .messages = profileMessages(mainAndSub, "`main` `tokM`: H265 2560x1440",
                                 {"WARN CameraProfile `Profile_9` is not a profile of the camera, using the one "
                                  "that fits VideoSize 1280x720"}),
     .cameraProfile = "Profile_9",
     .streamToken = "tokM",
     .frameRateLimit = 20},
    // HTTP authentication as the camera demands it.
    {.name = "DigestOnlyCamera",
     .camera = withHttpAuth(HttpAuth::Digest),
     .uri = withCredentials,
     .messages = usualMessages(defaultStream)},
    {.name = "DigestWithSha256",
     .camera = withHttpAuth(HttpAuth::DigestSha256),
     .uri = withCredentials},
    {.name = "DigestWithAWrongPasswordIsALoginFailure",
     .camera = withHttpAuth(HttpAuth::Digest, "another"),
     .error = "initialize failed, err=camera at http://{camera}/onvif/device_service refused the user name or "
              "password (HTTP Digest)",
     .kind = errCameraLogin},
    {.name = "BasicOnlyCameraWarnsOnce",
     .camera = withHttpAuth(HttpAuth::Basic),
     .uri = withCredentials,
     .messages =
         [] {
             std::vector<std::string> m = usualMessages(defaultStream);
             m.insert(m.begin(), basicWarning);
             return m;
         }()},
    {.name = "BasicWithAWrongPasswordIsALoginFailure",
     .camera = withHttpAuth(HttpAuth::Basic, "another"),
     .error = "initialize failed, err=camera at http://{camera}/onvif/device_service refused the user name or "
              "password (HTTP Basic)",
     .kind = errCameraLogin,
     .messages = std::vector<std::string>{basicWarning}},
    {.name = "NoProfile",
     .camera = [](FakeCameraConfig& c) { c.profiles.clear(); },
     .error = "camera reports no media profile",
     .messages = std::vector<std::string>{deviceInfo, "DEBU onvif profiles:"}},
    {.name = "HttpStatus401WithADigestChallengeAlsoForDigest",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetCapabilities"] = status(401); },
     .error = "initialize failed, err=camera at http://{camera}/onvif/device_service refused the user name or "
              "password (HTTP Digest)",
     .kind = errCameraLogin},
    {.name = "HttpStatus401WithoutAChallenge",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetCapabilities"] = bareStatus(401); },
     .error = "initialize failed, err=camera is not available at http://{camera}/onvif/device_service or it does "
              "not support ONVIF services",
     .kind = errCameraLogin},
    {.name = "HttpStatus401WithAChallengeButNoUserToAnswerIt",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetCapabilities"] = status(401); },
     .error = "initialize failed, err=camera is not available at http://{camera}/onvif/device_service or it does "
              "not support ONVIF services",
     .kind = errCameraLogin,
     .camUser = ""},
    {.name = "WrongPasswordIsAFaultWithSubcodes",
     .camera = [](FakeCameraConfig& c) { c.password = "another"; },
     .error = "initialize failed, err=env:Sender > ter:NotAuthorized",
     .kind = errCameraLogin},
    {.name = "FaultCodesAsTheCameraWritesThem",
     .camera =
         [](FakeCameraConfig& c) {
             c.password = "another";
             c.style = AnswerStyle::SoapEnv;
         },
     .error = "initialize failed, err=SOAP-ENV:Sender > ter:NotAuthorized",
     .kind = errCameraLogin},
    {.name = "CapabilitiesWithoutDevice",
     .camera = [](FakeCameraConfig& c) { c.reportDevice = false; },
     .error = "initialize failed, err=capabilities without a Device section"},
    {.name = "CapabilitiesWithoutMedia",
     .camera = [](FakeCameraConfig& c) { c.reportMedia = false; },
     .error = "initialize failed, err=capabilities without a Media section"},
    {.name = "MediaAddressNotAUri",
     .camera = [](FakeCameraConfig& c) { c.mediaXAddr = "http://[::1/onvif/Media"; },
     .error = "initialize failed, err=media service address is not a valid URI: invalid URI syntax at byte 11"},
    {.name = "MediaAddressWithAnotherHostAndPort",
     .camera = [](FakeCameraConfig& c) { c.mediaXAddr = "http://127.0.0.99:8899/onvif/Media"; },
     .uri = withCredentials},
    {.name = "GetDeviceInformationFault",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetDeviceInformation"] = kind(Misbehaviour::Fault); },
     .error = "gdi failed, err=env:Receiver > ter:ActionNotSupported",
     .kind = errCameraFault},
    {.name = "GetDeviceInformationHttpStatus",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetDeviceInformation"] = status(403); },
     .error = "gdi failed, err=camera is not available at http://{camera}/onvif/device_service or it does not "
              "support ONVIF services",
     .kind = errCameraLogin},
    {.name = "GetProfilesHttpStatusNamesTheMediaAddress",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetProfiles"] = status(404); },
     .error = "get profile failed, err=camera is not available at http://{camera}/onvif/Media or it does not "
              "support ONVIF services",
     .kind = errCameraNotOnvif},
    {.name = "PasswordInTheMediaAddressIsMaskedInErrors",
     .camera =
         [](FakeCameraConfig& c) {
             c.mediaXAddr = "http://admin:S3cr3t%40%3Apw@127.0.0.99:8899/onvif/Media";
             c.misbehave["GetProfiles"] = status(404);
         },
     .error = "get profile failed, err=camera is not available at http://admin:***@{camera}/onvif/Media or it does "
              "not support ONVIF services",
     .kind = errCameraNotOnvif},
    {.name = "TwoBodyElements",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetProfiles"] = kind(Misbehaviour::TwoBodyElements); },
     .error = "get profile failed, err=Found multiple elements inside SOAP body; not wrapped-document/literal WS-I "
              "compliant",
     .kind = errCameraNotOnvif},
    {.name = "BadSessionTimeout",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetProfiles"] = kind(Misbehaviour::BadDuration); },
     .error = "get profile failed, err=invalid format"},
    {.name = "BadMediaUriTimeout",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetStreamUri"] = kind(Misbehaviour::BadDuration); },
     .error = "get stream uri failed, err=invalid format"},
    {.name = "GetStreamUriFault",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetStreamUri"] = kind(Misbehaviour::Fault); },
     .error = "get stream uri failed, err=env:Receiver > ter:ActionNotSupported",
     .kind = errCameraFault},
    {.name = "StreamUriNotRfc3986",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "rtsp://127.0.0.1:554/live stream"; },
     .error = "uri parse failed, err=invalid URI syntax at byte 25",
     .messages = usualMessages("rtsp://127.0.0.1:554/live stream")},
    // The camera's answer decides what the stream program opens: only RTSP.
    {.name = "StreamUriOfALocalFileIsRefused",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "file:///etc/passwd"; },
     .error = "stream uri refused: its scheme \"file\" is not rtsp or rtsps"},
    {.name = "StreamUriOfAnHttpDownloadIsRefused",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "HTTP://127.0.0.1/clip.mp4"; },
     .error = "stream uri refused: its scheme \"http\" is not rtsp or rtsps"},
    {.name = "StreamUriWithoutSchemeIsRefused",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "/Streaming/Channels/101"; },
     .error = "stream uri refused: its scheme \"\" is not rtsp or rtsps"},
    {.name = "StreamUriOverTlsIsTaken",
     .camera = [](FakeCameraConfig& c) { c.streamUri = "RTSPS://127.0.0.1:322/live"; },
     .uri = "rtsps://admin:" + escapedPassword + "@127.0.0.1:322/live"},
    {.name = "ClockHoursAheadReportedInUtc",
     .camera = [](FakeCameraConfig& c) { c.clockOffset = 5h + 17min; },
     .uri = withCredentials},
    {.name = "ClockBehindOnlyLocalTimeInAFixedZone",
     .camera =
         [](FakeCameraConfig& c) {
             c.clockOffset = -7h;
             c.reportUtc = false;
             c.tz = "CST-8";
         },
     .uri = withCredentials},
    {.name = "ClockAheadOnlyLocalTimeInAZoneWithDaylightSaving",
     .camera =
         [](FakeCameraConfig& c) {
             c.clockOffset = 3h;
             c.reportUtc = false;
             c.tz = "EST5EDT,M3.2.0,M11.1.0";
         },
     .uri = withCredentials},
    {.name = "UnparsableZoneFallsBackToTheLocalClock",
     .camera =
         [](FakeCameraConfig& c) {
             c.clockOffset = 3h;
             c.reportUtc = false;
             c.tz = "Europe/Moscow";
         },
     .error = "initialize failed, err=env:Sender > ter:NotAuthorized",
     .kind = errCameraLogin},
    {.name = "FailedGetSystemDateAndTimeIsSilent",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetSystemDateAndTime"] = status(404); },
     .uri = withCredentials,
     .messages = usualMessages(defaultStream)},
    {.name = "FaultForGetSystemDateAndTimeIsSilent",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetSystemDateAndTime"] = kind(Misbehaviour::Fault); },
     .uri = withCredentials},
    {.name = "OversizedAnswer",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetCapabilities"] = kind(Misbehaviour::Oversized); },
     .error = "initialize failed, err=post http://{camera}/onvif/device_service: answer larger than 4 MiB"},
    {.name = "DtdBomb",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetCapabilities"] = kind(Misbehaviour::DtdBomb); },
     .error = "initialize failed, err=xml: document type declaration not allowed",
     .kind = errCameraNotOnvif},
    {.name = "ExternalEntity",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetProfiles"] = kind(Misbehaviour::ExternalEntity); },
     .error = "get profile failed, err=xml: document type declaration not allowed",
     .kind = errCameraNotOnvif},
    {.name = "NotXml",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetCapabilities"] = kind(Misbehaviour::NotXml); },
     .error = "initialize failed, err=xml: ",
     .errorIsPrefix = true,
     .kind = errCameraNotOnvif},
    {.name = "SlowAnswerWithinTheLimit",
     .camera =
         [](FakeCameraConfig& c) {
             c.misbehave["*"] = kind(Misbehaviour::Slow);
             c.misbehave["*"].delay = 50ms;
         },
     .uri = withCredentials},
    {.name = "NoAnswerAtAllEndsAfterTheLimit",
     .camera = [](FakeCameraConfig& c) { c.misbehave["*"] = kind(Misbehaviour::Hang); },
     .error = "initialize failed, err=post http://{camera}/onvif/device_service: Operation timed out",
     .errorIsPrefix = true,
     .kind = errCameraUnreachable,
     .timings = {.requestLimit = 300ms},
     .messages = std::vector<std::string>{}},
    {.name = "BodyStallsPastTheLimit",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetDeviceInformation"] = kind(Misbehaviour::StallBody); },
     .error = "gdi failed, err=post http://{camera}/onvif/device_service: Operation timed out",
     .errorIsPrefix = true,
     .kind = errCameraUnreachable,
     // The requests before the stall must finish within it, on a slow machine too.
     .timings = {.requestLimit = 1s}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckTest, ::testing::ValuesIn(checkCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// ---- what one case cannot show ----

class CheckRequests : public ::testing::Test {
protected:
    Error check(FakeCamera& cam, const std::string& user, std::vector<std::string>* handed = nullptr)
    {
        return onvifCheckOnce(Context{}, {cam.address(), user, password}, [&](const OnvifStream& s) {
            if (handed)
                handed->push_back(s.uri);
        });
    }
};

TEST_F(CheckRequests, FiveRequestsInOrderAuthenticatedButTheFirstWithFreshNonces)
{
    FakeCameraConfig config;
    config.password = password;
    FakeCamera cam(config);
    ASSERT_FALSE(check(cam, "admin"));
    const auto requests = cam.requests();
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<std::string> paths = {"/onvif/device_service", "/onvif/device_service",
                                            "/onvif/device_service", "/onvif/Media", "/onvif/Media"};
    std::set<std::string> nonces;
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, paths[i]);
        EXPECT_EQ(requests[i].contentType, "application/soap+xml; charset=utf-8");
        EXPECT_FALSE(requests[i].soapAction);
        EXPECT_EQ(requests[i].security, i > 0) << requests[i].operation;
        if (i > 0) {
            EXPECT_TRUE(requests[i].authenticated) << requests[i].operation;
            EXPECT_EQ(requests[i].username, "admin");
            nonces.insert(requests[i].nonce);
        }
    }
    EXPECT_EQ(nonces.size(), 4u);
    EXPECT_EQ(requests[4].profileToken, "Profile_1");
    EXPECT_EQ(cam.violations(), std::vector<std::string>{});
}

TEST_F(CheckRequests, EmptyUserSendsNoSecurityHeaderAtAll)
{
    FakeCameraConfig config;
    config.user = "";
    FakeCamera cam(config);
    ASSERT_FALSE(check(cam, ""));
    const auto requests = cam.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& r : requests)
        EXPECT_FALSE(r.security) << r.operation;
}

TEST_F(CheckRequests, CreatedFollowsTheCameraClock)
{
    FakeCameraConfig config;
    config.password = password;
    config.clockOffset = -(9h + 30min);
    config.createdWindow = 60s; // a bound well inside the offset
    FakeCamera cam(config);
    ASSERT_FALSE(check(cam, "admin"));
    for (const auto& r : cam.requests())
        if (r.security) {
            EXPECT_TRUE(r.authenticated) << r.operation << " Created " << r.created;
        }
}

// HTTP Digest answers the camera's challenge, and the body keeps its WS-Security header.
TEST_F(CheckRequests, DigestCameraGetsDigestAndWsSecurityAndNeverAPasswordInClear)
{
    for (const HttpAuth auth : {HttpAuth::Digest, HttpAuth::DigestSha256}) {
        FakeCameraConfig config;
        config.password = password;
        config.httpAuth = auth;
        FakeCamera cam(config);
        std::vector<std::string> handed;
        ASSERT_FALSE(check(cam, "admin", &handed));
        EXPECT_EQ(handed, std::vector<std::string>{withCredentials});
        const auto requests = cam.requests();
        ASSERT_EQ(requests.size(), 5u);
        // The time is told without credentials, as real cameras do; no challenge, no Digest.
        EXPECT_EQ(requests[0].httpScheme, "");
        for (size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].httpScheme, "Digest") << requests[i].operation;
            EXPECT_TRUE(requests[i].httpAuthenticated) << requests[i].operation;
            EXPECT_TRUE(requests[i].authenticated) << requests[i].operation;
        }
        // One challenge for the check: after it the requests carry Digest from
        // the start, on the camera's nonce with a rising count.
        const auto challenged = cam.challenged();
        ASSERT_EQ(challenged.size(), 1u);
        EXPECT_EQ(challenged[0].operation, "GetCapabilities");
        EXPECT_EQ(challenged[0].httpScheme, "");
        EXPECT_EQ(cam.violations(), std::vector<std::string>{});
    }
}

// Offered both, the check never sends the password in clear.
TEST_F(CheckRequests, DigestIsTakenOverBasicWhereTheCameraOffersBoth)
{
    FakeCameraConfig config;
    config.password = password;
    config.httpAuth = HttpAuth::DigestOrBasic;
    FakeCamera cam(config);
    LogCapture logs;
    ASSERT_FALSE(check(cam, "admin"));
    const auto requests = cam.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].httpScheme, "Digest") << requests[i].operation;
    for (const auto& r : cam.challenged())
        EXPECT_EQ(r.httpScheme, "") << r.operation;
    for (const std::string& m : logs.messages())
        EXPECT_FALSE(m.starts_with("WARN ")) << m;
}

// Basic, offered alone, is taken after the first challenge, and at once from
// then on; the warning about it comes once for the camera.
TEST_F(CheckRequests, BasicOnlyCameraIsChallengedOnce)
{
    FakeCameraConfig config;
    config.password = password;
    config.httpAuth = HttpAuth::Basic;
    FakeCamera cam(config);
    LogCapture logs;
    ASSERT_FALSE(check(cam, "admin"));
    const auto requests = cam.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].httpScheme, "Basic") << requests[i].operation;
    const auto challenged = cam.challenged();
    ASSERT_EQ(challenged.size(), 1u);
    EXPECT_EQ(challenged[0].operation, "GetCapabilities");
    EXPECT_EQ(challenged[0].httpScheme, "");
    // The next check of the same camera (the service's, a minute later) says it no more.
    ASSERT_FALSE(check(cam, "admin"));
    int warnings = 0;
    for (const std::string& m : logs.messages())
        warnings += m.starts_with("WARN onvif ");
    EXPECT_EQ(warnings, 1);
}

TEST_F(CheckRequests, ACancelledContextDoesNotStopTheCheck)
{
    FakeCameraConfig config;
    config.password = password;
    FakeCamera cam(config);
    WithCancel cancelled{Context{}};
    cancelled.cancel();
    std::vector<std::string> handed;
    EXPECT_FALSE(onvifCheckOnce(cancelled.ctx, {cam.address(), "admin", password},
                                [&](const OnvifStream& s) { handed.push_back(s.uri); }));
    EXPECT_EQ(handed, std::vector<std::string>{withCredentials});
}

TEST_F(CheckRequests, HandsTheFrameRateLimitAndStreamOfTheProfileItUses)
{
    for (const int mainLimit : {12, 0}) {
        FakeCameraConfig config;
        config.password = password;
        config.profiles = {{.name = "main", .token = "tok0", .frameRateLimit = mainLimit, .streamUri = "rtsp://127.0.0.1/main"},
                           {.name = "sub", .token = "tok1", .frameRateLimit = 7, .width = 1280, .height = 720,
                            .streamUri = "rtsp://127.0.0.1/sub"}};
        FakeCamera cam(config);
        for (const auto& [size, limit, uri] : {std::tuple{VideoSize{1920, 1080}, mainLimit, "main"},
                                               std::tuple{VideoSize{1280, 720}, 7, "sub"}}) {
            std::vector<OnvifStream> handed;
            ASSERT_FALSE(onvifCheckOnce(Context{}, {cam.address(), "admin", password, size},
                                        [&](const OnvifStream& s) { handed.push_back(s); }));
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].frameRateLimit, limit) << size.text();
            EXPECT_EQ(handed[0].uri, "rtsp://admin:" + escapedPassword + "@127.0.0.1/" + uri);
        }
    }
}

TEST(CheckWithoutCamera, EmptyAddressFailsEveryRequestAtOnce)
{
    LogCapture logs;
    const Error err = onvifCheckOnce(Context{}, {"", "admin", password}, [](const OnvifStream&) {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("initialize failed, err=post http:///onvif/device_service: ", 0), 0u)
        << err.message();
    EXPECT_EQ(logs.messagesOf("onvif"), std::vector<std::string>{});
    // The window's trial says so before any request.
    OnvifStream stream;
    const Error tried = onvifTryCamera(Context{}, {" ", "admin", password}, stream);
    EXPECT_EQ(tried.message(), "camera address is empty");
    EXPECT_TRUE(tried.is(errCameraAddress()));
}

TEST(CheckWithoutCamera, AnAddressThatNamesNoHostIsAnAddressFailure)
{
    for (const std::string camIP : {"127.0.0.1:99999", "10.20. 30.40", "камера"}) {
        const Error err = onvifCheckOnce(Context{}, {camIP, "admin", password}, [](const OnvifStream&) {});
        EXPECT_TRUE(err.is(errCameraAddress())) << camIP << ": " << err.message();
    }
}

TEST(CheckWithoutCamera, NothingListening)
{
    // A port that was just free.
    const int port = testing::freeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string camIP = "127.0.0.1:" + std::to_string(port);

    const Error err = onvifCheckOnce(Context{}, {camIP, "admin", password}, [](const OnvifStream&) {});
    ASSERT_TRUE(err);
    const std::string expected = "initialize failed, err=post http://" + camIP + "/onvif/device_service: ";
    EXPECT_EQ(err.message().substr(0, expected.size()), expected) << err.message();
    EXPECT_TRUE(err.is(errCameraUnreachable())) << err.message();
}

// The window's trial: the stream with its frame rate on success, and a
// context that ends stops a camera that never answers long before the
// request limit, which the result would show as a time-out.
TEST(TryCamera, GivesTheStreamAndEndsWithItsContext)
{
    FakeCameraConfig config;
    config.password = password;
    FakeCamera cam(config);
    OnvifStream stream;
    ASSERT_FALSE(onvifTryCamera(Context{}, {cam.address(), "admin", password}, stream));
    EXPECT_EQ(stream.uri, withCredentials);
    EXPECT_EQ(stream.frameRateLimit, 25);

    config.misbehave["*"] = kind(Misbehaviour::Hang);
    FakeCamera silent(config);
    WithCancel trial{Context{}};
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        trial.cancel();
    });
    const Error err = onvifTryCamera(trial.ctx, {silent.address(), "admin", password}, stream,
                                     {.requestLimit = std::chrono::minutes(10)});
    canceller.join();
    EXPECT_TRUE(err.is(errCanceled())) << err.message();
    EXPECT_EQ(stream.uri, "");
}

// The window's trial against a camera that demands HTTP Digest, as the service's check.
TEST(TryCamera, DigestOnlyCameraAndAWrongPassword)
{
    FakeCameraConfig config;
    config.password = password;
    config.httpAuth = HttpAuth::Digest;
    config.profiles = mainAndSub;
    FakeCamera cam(config);
    OnvifStream stream;
    ASSERT_FALSE(onvifTryCamera(Context{}, {cam.address(), "admin", password}, stream));
    EXPECT_EQ(stream.uri, withCredentials);
    EXPECT_EQ(stream.frameRateLimit, 20);
    EXPECT_EQ(cam.requests().back().profileToken, "tokM");

    const Error err = onvifTryCamera(Context{}, {cam.address(), "admin", "wrong"}, stream);
    EXPECT_TRUE(err.is(errCameraLogin())) << err.message();
    EXPECT_EQ(stream.uri, "");
}

// The choice itself, where the camera's answers cannot show it apart.
TEST(ChooseProfile, TiesAndProfilesWithoutResolution)
{
    const auto profile = [](std::string token, int width, int height) {
        return onvif::Profile{.token = std::move(token), .name = "", .width = width, .height = height};
    };
    struct Row {
        std::string name;
        std::vector<onvif::Profile> profiles;
        VideoSize videoSize;
        std::string token;
        size_t chosen;
    };
    const std::vector<Row> rows = {
        {"EqualFittingSizesTheEarlier", {profile("a", 1920, 1080), profile("b", 1920, 1080)}, {1280, 720}, "", 0},
        {"EqualPixelsTheEarlier", {profile("a", 1440, 1440), profile("b", 2560, 810)}, {1280, 720}, "", 0},
        {"EqualLargestTheEarlier", {profile("a", 320, 240), profile("b", 640, 480), profile("c", 640, 480)},
         {1280, 720}, "", 1},
        {"ExactSizeFits", {profile("a", 1920, 1080), profile("b", 1280, 720)}, {1280, 720}, "", 1},
        {"WithoutResolutionLeftAside", {profile("audio", 0, 0), profile("v", 640, 480)}, {1280, 720}, "", 1},
        {"HalfAResolutionIsNone", {profile("a", 0, 720), profile("b", 320, 240)}, {1280, 720}, "", 1},
        {"NoneWithResolutionTheFirst", {profile("a", 0, 0), profile("b", 0, 0)}, {1280, 720}, "", 0},
        {"TokenWinsOverSize", {profile("a", 1280, 720), profile("b", 320, 240)}, {1280, 720}, "b", 1},
        {"TokenIsCaseSensitive", {profile("a", 1280, 720), profile("B", 320, 240)}, {1280, 720}, "b", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(onvif::chooseProfile(row.profiles, {.videoSize = row.videoSize, .profileToken = row.token}),
                  row.chosen)
            << row.name;
}

TEST(CheckMediaAddress, PortDroppedWhenTheCameraAddressHasNone)
{
    // The camera must sit on port 80 of a loopback address for camIP to need no port.
    FakeCameraConfig config;
    config.host = "127.43.17.5";
    config.port = 80;
    config.password = password;
    config.mediaXAddr = "http://127.0.0.99:8899/onvif/Media";
    FakeCamera cam(config);
    if (!cam.running())
        GTEST_SKIP() << "port 80 of " << config.host << " cannot be bound here";
    std::vector<std::string> handed;
    ASSERT_FALSE(onvifCheckOnce(Context{}, {config.host, "admin", password},
                                [&](const OnvifStream& s) { handed.push_back(s.uri); }));
    const auto requests = cam.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].path, "/onvif/Media");
    EXPECT_EQ(requests[4].path, "/onvif/Media");
    EXPECT_EQ(handed, std::vector<std::string>{withCredentials});
}

} // namespace
} // namespace kl
