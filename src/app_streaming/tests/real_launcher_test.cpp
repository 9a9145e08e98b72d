// The product's pipeline in the real launcher, its device sink swapped for one
// that keeps the clock: against the camera simulator GStreamer configures the
// latency that the setting asks for; a file or an HTTP stream still plays
// with the latency argument, which their sources have no property for; a
// stream keeps its own frame rate, and one without gets the camera's; a
// stream that stops ends the launcher.
#include "app_streaming/streaming_settings.h"

#include "core/testing/captured_process.h"
#include "core/testing/free_port.h"
#include "core/testing/temp_dir.h"
#include "core/unique_fd.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::CapturedProcess;

// The simulated camera on loopback ports of its own, with kinolink's default
// credentials, streaming at 25 fps unless `options` say otherwise.
struct Camera {
    explicit Camera(std::vector<std::string> options = {})
        : process([&] {
              std::vector<std::string> argv{CAMSIM_BINARY, "--size", "320x240", "--fps", "25", "--onvif-port",
                                            std::to_string(onvifPort), "--rtsp-port", std::to_string(rtspPort)};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }())
    {
    }
    const int onvifPort = testing::freeLoopbackPort();
    const int rtspPort = testing::freeLoopbackPort();
    CapturedProcess process;

    bool ready() { return process.waitForOutput("camsim: onvif http"); }
    std::string uri() const { return "rtsp://admin:tulbo@127.0.0.1:" + std::to_string(rtspPort) + "/live"; }
};

// `args` with the device sink, the last two arguments, replaced by `sink`.
std::vector<std::string> withSink(std::vector<std::string> args, const std::vector<std::string>& sink)
{
    EXPECT_EQ(args.at(args.size() - 2), "v4l2sink");
    args.resize(args.size() - 2);
    args.insert(args.end(), sink.begin(), sink.end());
    return args;
}

// Runs the launcher with `args` until it ends by itself; its exit status and output.
std::pair<ExitStatus, std::string> launch(const std::vector<std::string>& args, std::vector<std::string> env)
{
    std::vector<std::string> argv{std::string(pipelineLauncher)};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.begin(), {"LANG=C", "GST_DEBUG_NO_COLOR=1"});
    CapturedProcess launcher(argv, env);
    const ExitStatus status = launcher.wait(60s);
    return {status, launcher.output()};
}

// Every latency the pipeline configured, from the "bin" category's INFO lines:
// "configured latency of 0:00:00.220000000".
std::vector<std::chrono::nanoseconds> configuredLatencies(const std::string& output)
{
    static const std::regex line(R"(configured latency of (\d+):(\d\d):(\d\d)\.(\d{9}))");
    std::vector<std::chrono::nanoseconds> out;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out.push_back(std::chrono::hours(std::stoll(m[1])) + std::chrono::minutes(std::stoll(m[2]))
                      + std::chrono::seconds(std::stoll(m[3])) + std::chrono::nanoseconds(std::stoll(m[4])));
    }
    return out;
}

// Frames the sink "fakesink0" rendered, from the "basesink" category's DEBUG
// line at its stop: "<fakesink0> rendered: 20, dropped: 0"; -1 without one.
int renderedFrames(const std::string& output)
{
    static const std::regex line(R"(<fakesink0> rendered: (\d+), dropped: \d+)");
    std::smatch m;
    return std::regex_search(output, m, line) ? std::stoi(m[1]) : -1;
}

std::string describe(const std::vector<std::chrono::nanoseconds>& latencies)
{
    std::string out;
    for (const auto l : latencies)
        out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(l).count()) + " ms ";
    return out;
}

// The setting, at most 50 ms of decoding and the frame that videorate holds.
TEST(PipelineLatency, TheConfiguredLatencyIsTheSettingPlusAtMost50MsAndAFrame)
{
    Camera camera;
    ASSERT_TRUE(camera.ready()) << camera.process.output();
    constexpr auto frame = 40ms; // at the simulator's 25 fps
    struct Case {
        const char* name;
        std::chrono::milliseconds setting;
        bool dropOurArgument;
        std::chrono::milliseconds atLeast, atMost; // of the latency the frames played with
    };
    const Case cases[] = {
        {"the default", 200ms, false, 200ms, 250ms + frame},
        {"a value for a busy network", 800ms, false, 800ms, 850ms + frame},
        // The same bounds would catch an argument that does not reach rtspsrc.
        {"without source::latency: rtspsrc's own 2000 ms", 200ms, true, 2000ms, 2050ms + frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = pipelineCmd({camera.uri(), "/dev/video10", c.setting});
        ASSERT_EQ(args.at(3), "source::latency=" + std::to_string(c.setting.count()));
        if (c.dropOurArgument)
            args.erase(args.begin() + 3);
        // A second of frames through a sink that waits for each one's time, then the end.
        args = withSink(args, {"identity", "eos-after=25", "!", "fakesink", "sync=true"});
        const auto [status, output] = launch(args, {"GST_DEBUG=bin:4,basesink:5"});
        ASSERT_TRUE(status.success()) << status.describe() << "\n" << output;
        EXPECT_GT(renderedFrames(output), 0) << output;

        // The pipeline configures 0 until the source is live, then the latency it plays with.
        const auto latencies = configuredLatencies(output);
        ASSERT_FALSE(latencies.empty()) << output;
        EXPECT_GE(latencies.back(), c.atLeast) << describe(latencies);
        for (const auto l : latencies)
            EXPECT_LE(l, c.atMost) << describe(latencies);
    }
}

// A directory served over HTTP on 127.0.0.1 while the object lives.
class HttpDirectory {
public:
    explicit HttpDirectory(const std::string& dir)
    {
        server_.set_mount_point("/", dir);
        // Bound and listening from here: a client that comes before the
        // thread accepts waits in the backlog.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HttpDirectory()
    {
        server_.stop();
        thread_.join();
    }
    HttpDirectory(const HttpDirectory&) = delete;
    HttpDirectory& operator=(const HttpDirectory&) = delete;
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
};

// The sources of file:// and http:// have no "latency": the launcher, which
// sets a property of a child that is not there yet once the child appears,
// skips it, and the stream plays as before.
TEST(PipelineLatency, AFileOrHttpSourceStillPlaysWithTheLatencyArgument)
{
    const testing::TempDir dir("kl-latency");
    const std::string clip = dir.path() + "/clip.mp4";
    const auto [made, makeOutput] = launch({"-q", "videotestsrc", "num-buffers=20", "!",
                                            "video/x-raw,format=I420,width=160,height=120,framerate=25/1", "!",
                                            "x264enc", "!", "mp4mux", "!", "filesink", "location=" + clip},
                                           {});
    ASSERT_TRUE(made.success()) << made.describe() << "\n" << makeOutput;
    HttpDirectory http(dir.path());
    ASSERT_GT(http.port(), 0);

    for (const std::string& uri : {"file://" + clip, "http://127.0.0.1:" + std::to_string(http.port()) + "/clip.mp4"}) {
        SCOPED_TRACE(uri);
        std::vector<std::string> args = pipelineCmd({uri, "/dev/video10", 200ms});
        ASSERT_EQ(args.at(3), "source::latency=200");
        args = withSink(args, {"fakesink", "sync=true"});
        const auto [status, output] = launch(args, {"GST_DEBUG=basesink:5"});
        EXPECT_TRUE(status.success()) << status.describe() << "\n" << output;
        EXPECT_EQ(renderedFrames(output), 20) << output;
    }
}

// What the sink got: the frame rate of its caps ("" when none came) and how
// often videorate notified a dropped or a duplicated frame.
struct RateAtSink {
    std::string frameRate;
    int drops = 0, duplicates = 0;
};

RateAtSink rateAtSink(const std::string& output)
{
    // The sink's own log of the caps event: written as it takes the event, so
    // it is there however the run ends (gst-launch's -v lines of property
    // changes may be cut short by the EOS). The log escapes the caps' "=()".
    static const std::regex caps(R"(<fakesink0> received event [^\n]*GstEventCaps[^\n]*framerate\\?=\\?\(fraction\\?\)(\d+/\d+))");
    static const std::regex drop(R"(GstVideoRate:videorate0: drop = \d+)");
    static const std::regex duplicate(R"(GstVideoRate:videorate0: duplicate = \d+)");
    const auto count = [&](const std::regex& re) {
        return static_cast<int>(std::distance(std::sregex_iterator(output.begin(), output.end(), re),
                                              std::sregex_iterator()));
    };
    RateAtSink out;
    std::smatch m;
    if (std::regex_search(output, m, caps))
        out.frameRate = m[1];
    out.drops = count(drop);
    out.duplicates = count(duplicate);
    return out;
}

// v4l2sink refuses a stream without a frame rate; the pipeline gives such a
// stream the rate the camera announces, or 25, and leaves every other
// stream's rate alone.
TEST(PipelineFrameRate, AStreamKeepsItsRateAndOneWithoutGetsTheCamerasOr25)
{
    struct Case {
        const char* name;
        std::vector<std::string> camera;
        int announced; // what the ONVIF check handed over
        const char* atSink;
        bool drops, duplicates; // whether videorate drops or repeats frames
    };
    const Case cases[] = {
        // A stream's own rate stays, and a steady stream loses and repeats nothing.
        {"a stream with its rate", {"--fps", "10"}, 10, "10/1", false, false},
        {"a stream with its rate, another announced", {"--fps", "10"}, 25, "10/1", false, false},
        {"a stream with an NTSC rate", {"--fps", "30000/1001"}, 30, "30000/1001", false, false},
        // A stream without one is paced to the rate the camera announces.
        {"no rate in the stream, the camera's", {"--fps", "10", "--no-timing"}, 10, "10/1", false, false},
        {"no rate in the stream, none announced", {"--fps", "10", "--no-timing"}, 0, "25/1", false, true},
        {"no rate in the stream, faster than announced", {"--fps", "25", "--no-timing"}, 10, "10/1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera(c.camera);
        ASSERT_TRUE(camera.ready()) << camera.process.output();
        std::vector<std::string> args = pipelineCmd({camera.uri(), "/dev/video10", 200ms, c.announced});
        ASSERT_EQ(args.at(0), "-q");
        ASSERT_EQ(args.at(15), "videorate");
        args.at(0) = "-v";                                  // prints the caps and ...
        args.insert(args.begin() + 16, "silent=false");     // ... videorate's counts as they change
        args = withSink(args, {"identity", "eos-after=40", "!", "fakesink", "sync=true"});
        const auto [status, output] = launch(args, {"GST_DEBUG=basesink:5"});
        ASSERT_TRUE(status.success()) << status.describe() << "\n" << output;
        const RateAtSink got = rateAtSink(output);
        EXPECT_EQ(got.frameRate, c.atSink) << output;
        EXPECT_EQ(got.drops > 0, c.drops) << output;
        EXPECT_EQ(got.duplicates > 0, c.duplicates) << output;
    }
}

// A loopback server that takes connections (the kernel completes them on a
// listening socket) and never answers.
class SilentServer {
public:
    SilentServer()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_.isValid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
            && ::listen(fd_.get(), 8) == 0
            && ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    int port() const { return port_; }

private:
    UniqueFD fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port_ = 0;
};

// A camera that stops sending, or never answers, ends the pipeline with an
// error once no frame has come for the stall timeout, so that it is started
// anew; a shorter gap passes and the stream goes on.
TEST(PipelineStall, NoFrameForTheTimeoutEndsTheLauncherAShorterGapDoesNot)
{
    constexpr auto stallTimeout = 5s;
    SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    struct Case {
        const char* name;
        std::vector<std::string> camera; // empty: the silent server instead
        bool ends;
    };
    const Case cases[] = {
        {"the stream stops while the connection stays", {"--pause-after", "2", "--pause-for", "300"}, true},
        {"the server takes the connection and never answers", {}, true},
        {"the stream stops for a second", {"--pause-after", "2", "--pause-for", "1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Camera> camera;
        std::string uri = "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/live";
        if (!c.camera.empty()) {
            camera.emplace(c.camera);
            ASSERT_TRUE(camera->ready()) << camera->process.output();
            uri = camera->uri();
        }
        std::vector<std::string> args = pipelineCmd({uri, "/dev/video10", 200ms}, stallTimeout);
        ASSERT_EQ(args.at(7), "timeout=5000");
        // 100 frames at 25 fps run past the one-second gap and end the pipeline.
        args = withSink(args, {"identity", "eos-after=100", "!", "fakesink", "sync=true"});
        const auto [status, output] = launch(args, {});
        const bool triggered = output.find("Watchdog triggered") != std::string::npos;
        if (c.ends) {
            EXPECT_FALSE(status.success()) << status.describe() << "\n" << output;
            EXPECT_TRUE(triggered) << output;
        } else {
            EXPECT_TRUE(status.success()) << status.describe() << "\n" << output;
            EXPECT_FALSE(triggered) << output;
        }
    }
}

} // namespace
} // namespace kl
