// One check against the fake camera, case by case.
#include "app_onvif/onvif.h"
#include "app_onvif/testing/fake_camera.h"

#include "core/testing/free_port.h"
#include "core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::AnswerStyle;
using testing::FakeCamera;
using testing::FakeCameraConfig;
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
    // The onvif messages of the check, when they matter beyond the usual ones.
    std::optional<std::vector<std::string>> messages = {};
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
    const Error err = onvifCheckOnce(Context{}, cam.address(), c.camUser, password,
                                     [&](const OnvifStream& s) { handed.push_back(s.uri); }, c.timings);

    if (c.error.empty()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(handed, std::vector<std::string>{c.uri});
        EXPECT_EQ(cam.operations(), (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities",
                                                               "GetDeviceInformation", "GetProfiles", "GetStreamUri"}));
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
        EXPECT_EQ(onvifLines(logs), *c.messages);
    }

    // Whatever the camera did, the requests kept their form, and the password stayed out of every text.
    EXPECT_EQ(cam.violations(), std::vector<std::string>{});
    for (const std::string& line : logs.lines())
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
    EXPECT_EQ(err.message().find("S3cr3t"), std::string::npos);
}

std::vector<std::string> usualMessages(const std::string& streamUri)
{
    return {deviceInfo, "DEBU onvif profiles:", "DEBU \t#0: `mainStream` `Profile_1`", "DEBU stream uri " + streamUri};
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
    {.name = "ThreeProfilesAllLoggedFirstUsed",
     .camera =
         [](FakeCameraConfig& c) {
             c.profiles = {{"main", "tok0"}, {"sub", "tok1"}, {"third one", "tok2"}};
         },
     .uri = withCredentials,
     .messages = std::vector<std::string>{deviceInfo, "DEBU onvif profiles:", "DEBU \t#0: `main` `tok0`",
                                          "DEBU \t#1: `sub` `tok1`", "DEBU \t#2: `third one` `tok2`",
                                          "DEBU stream uri " + defaultStream}},
    {.name = "NoProfile",
     .camera = [](FakeCameraConfig& c) { c.profiles.clear(); },
     .error = "camera reports no media profile",
     .messages = std::vector<std::string>{deviceInfo, "DEBU onvif profiles:"}},
    {.name = "HttpStatus401AtGetCapabilities",
     .camera = [](FakeCameraConfig& c) { c.misbehave["GetCapabilities"] = status(401); },
     .error = "initialize failed, err=camera is not available at http://{camera}/onvif/device_service or it does "
              "not support ONVIF services",
     .kind = errCameraLogin},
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
        return onvifCheckOnce(Context{}, cam.address(), user, password, [&](const OnvifStream& s) {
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

TEST_F(CheckRequests, ACancelledContextDoesNotStopTheCheck)
{
    FakeCameraConfig config;
    config.password = password;
    FakeCamera cam(config);
    WithCancel cancelled{Context{}};
    cancelled.cancel();
    std::vector<std::string> handed;
    EXPECT_FALSE(onvifCheckOnce(cancelled.ctx, cam.address(), "admin", password,
                                [&](const OnvifStream& s) { handed.push_back(s.uri); }));
    EXPECT_EQ(handed, std::vector<std::string>{withCredentials});
}

TEST_F(CheckRequests, HandsTheFrameRateLimitOfTheProfileItUses)
{
    for (const int firstLimit : {12, 0}) {
        FakeCameraConfig config;
        config.password = password;
        config.profiles = {{"main", "tok0", firstLimit}, {"sub", "tok1", 7}};
        FakeCamera cam(config);
        std::vector<OnvifStream> handed;
        ASSERT_FALSE(onvifCheckOnce(Context{}, cam.address(), "admin", password,
                                    [&](const OnvifStream& s) { handed.push_back(s); }));
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].frameRateLimit, firstLimit);
        EXPECT_EQ(handed[0].uri, withCredentials);
    }
}

TEST(CheckWithoutCamera, EmptyAddressFailsEveryRequestAtOnce)
{
    LogCapture logs;
    const Error err = onvifCheckOnce(Context{}, "", "admin", password, [](const OnvifStream&) {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("initialize failed, err=post http:///onvif/device_service: ", 0), 0u)
        << err.message();
    EXPECT_EQ(logs.messagesOf("onvif"), std::vector<std::string>{});
    // The window's trial says so before any request.
    OnvifStream stream;
    const Error tried = onvifTryCamera(Context{}, " ", "admin", password, stream);
    EXPECT_EQ(tried.message(), "camera address is empty");
    EXPECT_TRUE(tried.is(errCameraAddress()));
}

TEST(CheckWithoutCamera, AnAddressThatNamesNoHostIsAnAddressFailure)
{
    for (const std::string camIP : {"127.0.0.1:99999", "10.20. 30.40", "камера"}) {
        const Error err = onvifCheckOnce(Context{}, camIP, "admin", password, [](const OnvifStream&) {});
        EXPECT_TRUE(err.is(errCameraAddress())) << camIP << ": " << err.message();
    }
}

TEST(CheckWithoutCamera, NothingListening)
{
    // A port that was just free.
    const int port = testing::freeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string camIP = "127.0.0.1:" + std::to_string(port);

    const Error err = onvifCheckOnce(Context{}, camIP, "admin", password, [](const OnvifStream&) {});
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
    ASSERT_FALSE(onvifTryCamera(Context{}, cam.address(), "admin", password, stream));
    EXPECT_EQ(stream.uri, withCredentials);
    EXPECT_EQ(stream.frameRateLimit, 25);

    config.misbehave["*"] = kind(Misbehaviour::Hang);
    FakeCamera silent(config);
    WithCancel trial{Context{}};
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        trial.cancel();
    });
    const Error err = onvifTryCamera(trial.ctx, silent.address(), "admin", password, stream,
                                     {.requestLimit = std::chrono::minutes(10)});
    canceller.join();
    EXPECT_TRUE(err.is(errCanceled())) << err.message();
    EXPECT_EQ(stream.uri, "");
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
    ASSERT_FALSE(onvifCheckOnce(Context{}, config.host, "admin", password,
                                [&](const OnvifStream& s) { handed.push_back(s.uri); }));
    const auto requests = cam.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].path, "/onvif/Media");
    EXPECT_EQ(requests[4].path, "/onvif/Media");
    EXPECT_EQ(handed, std::vector<std::string>{withCredentials});
}

} // namespace
} // namespace kl
