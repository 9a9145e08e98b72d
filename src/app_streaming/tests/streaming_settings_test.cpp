#include "app_streaming/streaming_settings.h"

#include <gtest/gtest.h>

#include <climits>

namespace kl {
namespace {

using Cmd = StreamingManagerCommand;
using namespace std::chrono_literals;

TEST(StreamingManagerCommand, NamesAndUnknownValues)
{
    struct Case {
        int value;
        const char* name;
    };
    const Case cases[] = {
        {0, "Nop"},          {1, "Init"},     {2, "Unknown"},  {3, "Start"},   {4, "Stop"},
        {5, "ResetTimeout"}, {6, "Acquire"},  {7, "Release"},  {8, "Recount"}, {9, "Unknown"},
        {-1, "Unknown"}, {100, "Unknown"},    {INT_MIN, "Unknown"}, {INT_MAX, "Unknown"},
    };
    for (const Case& c : cases) {
        const auto command = static_cast<Cmd>(c.value);
        EXPECT_EQ(String(command), c.name) << c.value;
        EXPECT_EQ(sprintf("got command=%s", command), std::string("got command=") + c.name) << c.value;
        EXPECT_EQ(sprintf("%v", command), c.name) << c.value;
    }
}

TEST(StreamingSettings, IsValidNeedsBothFieldsAndAPlainDevicePath)
{
    struct Case {
        const char* name;
        StreamingSettings settings;
        bool valid;
    };
    const Case cases[] = {
        {"both set", {"rtsp://cam/stream", "/dev/video10"}, true},
        {"empty source", {"", "/dev/video10"}, false},
        {"empty device", {"rtsp://cam/stream", ""}, false},
        {"both empty", {"", ""}, false},
        {"source with quotes and spaces is encoded, not refused", {"rtsp://cam/a b\"c'\\", "/dev/video10"}, true},
        {"device with a double quote", {"rtsp://cam/", "/dev/video10\" ! filesink location=/x"}, false},
        {"device with a single quote", {"rtsp://cam/", "/dev/vid'eo"}, false},
        {"device with a backslash", {"rtsp://cam/", "/dev/vid\\eo"}, false},
        {"device with a space", {"rtsp://cam/", "/dev/my video"}, false},
        {"device with a tab", {"rtsp://cam/", "/dev/video\t1"}, false},
        {"device with a newline", {"rtsp://cam/", "/dev/video\n1"}, false},
        {"device with a control byte", {"rtsp://cam/", std::string("/dev/video\x01", 11)}, false},
        {"device with DEL", {"rtsp://cam/", "/dev/video\x7f"}, false},
        {"device with other punctuation", {"rtsp://cam/", "/dev/v4l/by-id/usb-Cam_1.0-video-index0"}, true},
        {"device with UTF-8", {"rtsp://cam/", "/dev/видео"}, true},
        {"no jitter buffer", {"rtsp://cam/stream", "/dev/video10", 0ms}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.settings.IsValid(), c.valid) << c.name;
}

TEST(StreamingSettings, EqualsComparesEveryFieldTextsByteForByte)
{
    const StreamingSettings base{"rtsp://cam/stream", "/dev/video10", 200ms};
    struct Case {
        StreamingSettings other;
        bool equal;
    };
    const Case cases[] = {
        {{"rtsp://cam/stream", "/dev/video10", 200ms}, true},
        {{"rtsp://cam/stream", "/dev/video10"}, true},
        {{"rtsp://cam/Stream", "/dev/video10"}, false},
        {{"rtsp://cam/stream", "/dev/video11"}, false},
        {{"rtsp://cam/stream ", "/dev/video10"}, false},
        {{"rtsp://cam/stream", "/dev/video10", 201ms}, false},
        {{"rtsp://cam/stream", "/dev/video10", 0ms}, false},
        {{"", ""}, false},
    };
    for (const Case& c : cases) {
        const std::string name = c.other.srcUri + " " + c.other.dstDev + " " + std::to_string(c.other.latency.count());
        EXPECT_EQ(base.Equals(c.other), c.equal) << name;
        EXPECT_EQ(c.other.Equals(base), c.equal) << name;
    }
    EXPECT_TRUE(StreamingSettings{}.Equals(StreamingSettings{"", ""}));
}

TEST(StreamingSettings, PrintsFieldsWithThePasswordMasked)
{
    const StreamingSettings s{"rtsp://admin:s3cret@10.0.0.5:554/onvif1", "/dev/video10"};
    EXPECT_EQ(sprintf("invalid settings %+v", s),
              "invalid settings {srcUri:rtsp://admin:***@10.0.0.5:554/onvif1 dstDev:/dev/video10}");
    EXPECT_EQ(sprintf("%v", s), "{rtsp://admin:***@10.0.0.5:554/onvif1 /dev/video10}");
    EXPECT_EQ(sprintf("%+v", StreamingSettings{}), "{srcUri: dstDev:}");
    EXPECT_EQ(sprintf("%+v", StreamingSettings{"", "/dev/video10"}), "{srcUri: dstDev:/dev/video10}");
    EXPECT_EQ(sprintf("%+v", StreamingSettings{"", "/dev/video10", 750ms}), "{srcUri: dstDev:/dev/video10}")
        << "the log lines show the source and the device as they always have";
}

TEST(StreamingSettings, MaskUriPasswordHidesEveryFormOfPassword)
{
    struct Case {
        const char* uri;
        const char* masked;
        const char* secret; // must not survive; empty when there is none
    };
    const Case cases[] = {
        {"rtsp://admin:tulbo@10.10.1.1:554/stream", "rtsp://admin:***@10.10.1.1:554/stream", "tulbo"},
        {"rtsp://:tulbo@cam/", "rtsp://:***@cam/", "tulbo"},
        {"rtsp://admin:@cam/", "rtsp://admin:***@cam/", ""},
        {"rtsp://admin:p%40ss%3Aw@cam/s?x=1", "rtsp://admin:***@cam/s?x=1", "p%40ss%3Aw"},
        {"rtsp://admin:p@ss:w@cam/", "rtsp://admin:***@cam/", "p@ss:w"},
        {"rtsp://admin:pa/ss?#@cam/", "rtsp://admin:***@cam/", "pa/ss?#"},
        {"rtsp://admin:secret@cam", "rtsp://admin:***@cam", "secret"},
        {"rtsp://admin@cam:554/stream", "rtsp://admin@cam:554/stream", ""},
        {"rtsp://cam:554/stream", "rtsp://cam:554/stream", ""},
        {"rtsp://cam/stream?user=a@b", "rtsp://cam/stream?user=a@b", ""},
        {"file:///tmp/a", "file:///tmp/a", ""},
        {"not a uri", "not a uri", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const std::string got = maskUriPassword(c.uri);
        EXPECT_EQ(got, c.masked) << c.uri;
        if (*c.secret) {
            EXPECT_EQ(got.find(c.secret), std::string::npos) << c.uri;
        }
    }
}

TEST(PipelineSafeUri, EncodesWhatRfc3986RefusesAndTheQuotes)
{
    struct Case {
        std::string uri;
        std::string safe;
    };
    const Case cases[] = {
        {"rtsp://admin:tulbo@10.10.1.1:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1",
         "rtsp://admin:tulbo@10.10.1.1:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1"},
        {"rtsp://u:p%40x@[::1]:8554/a-b_c.d~e!$&()*+,;=:@/?#frag", "rtsp://u:p%40x@[::1]:8554/a-b_c.d~e!$&()*+,;=:@/?#frag"},
        {"rtsp://cam/a b", "rtsp://cam/a%20b"},
        {"file:///x\" ! filesink location=/tmp/x fakesrc name=\"",
         "file:///x%22%20!%20filesink%20location=/tmp/x%20fakesrc%20name=%22"},
        {"rtsp://cam/it's", "rtsp://cam/it%27s"},
        {"rtsp://cam/a\\", "rtsp://cam/a%5C"},
        {"rtsp://cam/\t\n\r", "rtsp://cam/%09%0A%0D"},
        {std::string("rtsp://cam/\x00\x1f\x7f", 14), "rtsp://cam/%00%1F%7F"},
        {"rtsp://cam/<>{}|^`", "rtsp://cam/%3C%3E%7B%7D%7C%5E%60"},
        {"rtsp://cam/ф", "rtsp://cam/%D1%84"},
        {"rtsp://cam/100%", "rtsp://cam/100%25"},
        {"rtsp://cam/%4", "rtsp://cam/%254"},
        {"rtsp://cam/%zz%2f", "rtsp://cam/%25zz%2f"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pipelineSafeUri(c.uri), c.safe) << c.uri;
}

TEST(StreamArgs, EverythingButTheAddressWhichGoesOnStandardInput)
{
    struct Case {
        StreamingSettings settings;
        VideoSize size;
        std::vector<std::string> args;
    };
    const std::string uri = "rtsp://admin:tulbo@10.10.1.1:554/stream";
    const Case cases[] = {
        {{uri, "/dev/video10"}, {1280, 720}, {"--size", "1280x720", "--latency", "200", "--rate", "25", "--stall", "20000"}},
        {{uri, "/dev/video10", 750ms}, {640, 480}, {"--size", "640x480", "--latency", "750", "--rate", "25", "--stall", "20000"}},
        {{uri, "/dev/video10", 0ms, 12}, {1920, 1080}, {"--size", "1920x1080", "--latency", "0", "--rate", "12", "--stall", "20000"}},
        // The camera's announced rate paces a stream without one, within the range.
        {{uri, "/dev/video10", 200ms, 1}, {1280, 720}, {"--size", "1280x720", "--latency", "200", "--rate", "1", "--stall", "20000"}},
        {{uri, "/dev/video10", 200ms, 120}, {1280, 720}, {"--size", "1280x720", "--latency", "200", "--rate", "120", "--stall", "20000"}},
        {{uri, "/dev/video10", 200ms, 121}, {1280, 720}, {"--size", "1280x720", "--latency", "200", "--rate", "25", "--stall", "20000"}},
        {{uri, "/dev/video10", 200ms, -3}, {1280, 720}, {"--size", "1280x720", "--latency", "200", "--rate", "25", "--stall", "20000"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> args = streamArgs(c.settings, c.size);
        EXPECT_EQ(args, c.args) << c.settings.cameraFrameRate;
        for (const std::string& a : args)
            EXPECT_EQ(a.find("tulbo"), std::string::npos) << "no password among the arguments";
        EXPECT_EQ(streamInput(c.settings), uri + "\n");
    }
    EXPECT_EQ(streamArgs({uri, "/dev/video10"}, {1280, 720}, 2000ms).back(), "2000");
    EXPECT_EQ(streamInput({"rtsp://cam/a b\"\n", "/dev/video10"}), "rtsp://cam/a%20b%22%0A\n") << "one line, a valid URI";
    EXPECT_EQ(streamProgram, "/usr/libexec/kinolink/kinolink-stream");
}

TEST(StreamStartArgs, TheWindowTheTextAndTheLinkOfOneStart)
{
    struct Case {
        std::chrono::milliseconds window;
        PlaceholderMessage message;
        bool link;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {20000ms, PlaceholderMessage::Connecting, true,
         {"--first-frame", "20000", "--message", "connecting", "--link", "4"}},
        {80000ms, PlaceholderMessage::CameraNotResponding, true,
         {"--first-frame", "80000", "--message", "unreachable", "--link", "4"}},
        {40000ms, PlaceholderMessage::Connecting, false, {"--first-frame", "40000", "--message", "connecting"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(streamStartArgs(c.window, c.message, c.link), c.args);
}

} // namespace
} // namespace kl
