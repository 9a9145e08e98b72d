// The camera simulator as a program: ONVIF hands out its RTSP stream, the
// stream needs the password and carries the known moving picture at its frame
// rate (or none with --no-timing), the fault modes do what they say, and in a
// network namespace of its own it answers WS-Discovery.
#include "app_discovery/discovery.h"
#include "app_discovery/testing/private_network.h"
#include "app_onvif/onvif.h"
#include "core/testing/captured_process.h"
#include "core/testing/free_port.h"
#include "h264_timing.h"
#include "picture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

namespace kl::camsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CapturedProcess;

// Shared by the simulator's command line, the reference render and the frame parsing. pull() reads
// luma rows as exactly W bytes, which holds because GStreamer pads I420 rows to a multiple of 4
// and 320 is one.
constexpr int W = 320, H = 240, FPS = 10;

// One running simulator on two free loopback ports. The ports are members initialised before the
// constructor body, which puts them on the command line, so tests build their addresses from the
// same numbers.
struct Simulator {
    int onvifPort = testing::freeLoopbackPort();
    int rtspPort = testing::freeLoopbackPort();
    std::unique_ptr<CapturedProcess> process;

    explicit Simulator(std::vector<std::string> extra)
    {
        std::vector<std::string> argv{CAMSIM_BINARY, "--size", std::to_string(W) + "x" + std::to_string(H), "--fps",
                                      std::to_string(FPS), "--onvif-port", std::to_string(onvifPort), "--rtsp-port",
                                      std::to_string(rtspPort)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<CapturedProcess>(argv);
    }
    // Waits up to 20 seconds for the line that announces the ONVIF side. Tests open the RTSP port
    // right after it as well, so the simulator must print it only once both sides listen.
    bool ready() { return process->waitForOutput("camsim: onvif http", std::chrono::seconds(20)); }
    std::string camIP() const { return "127.0.0.1:" + std::to_string(onvifPort); }
    // `userinfo` carries its own trailing "@", as in "admin:pw@"; an empty string gives a URI
    // without credentials. Special characters must already be percent-encoded.
    std::string rtsp(const std::string& userinfo) const
    {
        return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(rtspPort) + "/live";
    }
};

// `number` is empty when the band did not read, which the tests report apart from a wrong number.
// Only the luma plane is kept, W * H bytes without padding.
struct Frame {
    std::optional<uint32_t> number;
    std::vector<uint8_t> luma;
};

// The frame rate stays -1/-1 until a first frame arrives, which tells "nothing received" from
// GStreamer's 0/1 for an unknown rate. Running into the time limit leaves `error` empty, so
// callers check the frame count too.
struct Pulled {
    int fpsNum = -1, fpsDen = -1;
    std::vector<Frame> frames;
    std::string error;
};

struct GObjectUnref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};

// Decodes the stream at `uri` as an application would, up to `count` frames.
Pulled pull(const std::string& uri, size_t count, std::chrono::seconds limit)
{
    Pulled out;
    // The URI goes into the launch line unquoted, so it must hold no spaces. With sync=false the
    // sink hands frames over as soon as they are decoded instead of holding each until its display
    // time.
    const std::string line = "uridecodebin uri=" + uri
        + " ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false max-buffers=200";
    GError* err = nullptr;
    std::unique_ptr<GstElement, GObjectUnref> pipeline(gst_parse_launch(line.c_str(), &err));
    // gst_parse_launch can set an error and still return a pipeline. Either way it counts as
    // failure here, and the smart pointer releases whatever came back.
    if (err) {
        out.error = err->message;
        g_error_free(err);
        return out;
    }
    // The lookup by name and the bus getter both return a reference of their own, so each needs
    // its own unref. Declared after the pipeline, they are released before it.
    std::unique_ptr<GstElement, GObjectUnref> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    std::unique_ptr<GstBus, GObjectUnref> bus(gst_element_get_bus(pipeline.get()));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const auto end = Clock::now() + limit;
    while (out.frames.size() < count && Clock::now() < end) {
        // The bus is polled without waiting, before each pull. A refused login never yields a
        // sample, so without this check such a stream would run to the time limit and lose the
        // reason for the failure.
        if (GstMessage* msg = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)) {
            GError* e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            out.error = e ? e->message : "error";
            g_clear_error(&e);
            gst_message_unref(msg);
            break;
        }
        // The short wait brings the loop back to the bus and the deadline ten times a second while
        // no frames come, as during the pause fault.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 100 * GST_MSECOND);
        if (!sample)
            continue;
        // The caps of the first sample decide the rate for the whole run; later changes are not
        // looked at.
        if (out.fpsNum < 0) {
            const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
            gst_structure_get_fraction(s, "framerate", &out.fpsNum, &out.fpsDen);
        }
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // I420 starts with the luma plane, so the first 320 * 240 = 76,800 bytes are all that
            // the band reader and the PSNR need. They are copied because the mapping ends before
            // the frame is used.
            Frame f{std::nullopt, std::vector<uint8_t>(map.data, map.data + size_t(W) * H)};
            uint32_t n;
            if (readFrameNumber(f.luma.data(), W, W, H, n))
                f.number = n;
            out.frames.push_back(std::move(f));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    // A GStreamer element must be back in the NULL state before its last reference goes, so this
    // has to come before the smart pointers release the pipeline.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return out;
}

// Peak signal-to-noise ratio of two luma planes in decibels, over the rows above the number band
// at the bottom. A mean squared error of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB.
// Identical pictures would divide by zero and get 99 instead. Both planes must hold at least those
// rows.
double psnrAboveBand(const std::vector<uint8_t>& a, const uint8_t* b)
{
    const size_t n = size_t(W) * (H - bandHeight(H));
    double se = 0;
    for (size_t i = 0; i < n; ++i)
        se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Frames first..last as the simulator's --render draws them.
std::vector<uint8_t> render(uint32_t first, uint32_t last)
{
    char path[] = "/tmp/camsim-render-XXXXXX";
    // mkstemp creates the file and fills in the XXXXXX. Only the name is needed, because the
    // shell's redirection opens the file again.
    const int fd = mkstemp(path);
    close(fd);
    const std::string cmd = std::string(CAMSIM_BINARY) + " --size " + std::to_string(W) + "x" + std::to_string(H)
        + " --fps " + std::to_string(FPS) + " --render " + std::to_string(first) + "-" + std::to_string(last) + " > "
        + path;
    // ASSERT_ cannot be used in a function that returns a value, so a failed run is recorded and
    // reading goes on. The caller's size check then stops it from indexing into short data.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return data;
}

constexpr int msPerDay = 24 * 3600 * 1000;

// The simulator's clock, in milliseconds of the day, at its first line that
// holds `text` ("HH:MM:SS.mmm camsim: ...").
std::optional<int> saidAt(const std::string& output, const std::string& text)
{
    // Lines with the text but without a leading stamp are passed over. "12:00:01.250 camsim: ..."
    // gives ((12 * 60 + 0) * 60 + 1) * 1000 + 250 = 43,201,250.
    for (const std::string& line : testing::splitLines(output)) {
        int h, m, s, ms;
        if (line.find(text) != std::string::npos && std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) == 4)
            return ((h * 60 + m) * 60 + s) * 1000 + ms;
    }
    return std::nullopt;
}

class Camsim : public ::testing::Test {
protected:
    // GStreamer must be initialised before the first pipeline is built; once for the suite is
    // enough.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Follows the whole path of an application: ask ONVIF for the URI, open exactly that URI, then
// compare the decoded frames with the simulator's own rendering of the same frame numbers.
TEST_F(Camsim, OnvifHandsOutTheRtspStreamAndItShowsTheKnownMovingPicture)
{
    // A password that needs escaping in the URI.
    Simulator sim({"--user", "viewer", "--password", "p@ss:w/rd"});
    ASSERT_TRUE(sim.ready()) << sim.process->output();

    std::string uri;
    const Error err = onvifCheckOnce(Context{}, {sim.camIP(), "viewer", "p@ss:w/rd"},
                                     [&](const OnvifStream& s) { uri = s.uri; });
    ASSERT_FALSE(err) << err.message() << "\n" << sim.process->output();
    // The credentials come back inside the URI with "@", ":" and "/" escaped as %40, %3A and %2F.
    // Left as they are, they would be taken for the URI's own separators.
    EXPECT_EQ(uri, sim.rtsp("viewer:p%40ss%3Aw%2Frd@"));

    const Pulled got = pull(uri, 15, 30s);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), 15u) << sim.process->output();
    EXPECT_EQ(got.fpsNum, FPS);
    EXPECT_EQ(got.fpsDen, 1);

    std::vector<uint32_t> numbers;
    for (const Frame& f : got.frames) {
        ASSERT_TRUE(f.number) << "a frame without a readable frame number";
        numbers.push_back(*f.number);
    }
    for (size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "frames in order, none lost or repeated";

    // The stream is live, so its first number is not known beforehand. Rendering from the first to
    // the last number received makes reference frame i the partner of received frame i, which
    // holds only because the numbers were just checked to be consecutive.
    const std::vector<uint8_t> ref = render(numbers.front(), numbers.back());
    // A full I420 frame is luma plus two quarter-size chroma planes: 320 * 240 * 3 / 2 = 115,200
    // bytes. The size check below keeps the pointer steps into `ref` within bounds.
    const size_t fs = size_t(W) * H * 3 / 2;
    ASSERT_EQ(ref.size(), fs * numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        // H.264 is lossy, so the match is a threshold and not equality. The limit of 25 dB for the
        // next frame leaves a gap of 5 dB, so a stream that is off by one frame cannot pass both
        // checks.
        EXPECT_GE(psnrAboveBand(got.frames[i].luma, ref.data() + i * fs), 30.0) << "frame " << numbers[i];
        // ... and unlike its neighbour: the picture moves.
        if (i + 1 < numbers.size()) {
            EXPECT_LT(psnrAboveBand(got.frames[i].luma, ref.data() + (i + 1) * fs), 25.0) << "frame " << numbers[i];
        }
    }
}

// Without timing info in the SPS the decoder has no rate to report, and GStreamer's caps then say
// 0/1. The frame numbers must still advance, so only the rate is missing, not the motion.
TEST_F(Camsim, StreamWithoutTimingInfoHasNoFrameRate)
{
    Simulator sim({"--password", "pw", "--no-timing"});
    ASSERT_TRUE(sim.ready()) << sim.process->output();
    const Pulled got = pull(sim.rtsp("admin:pw@"), 5, 30s);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), 5u);
    EXPECT_EQ(got.fpsNum, 0);
    EXPECT_EQ(got.fpsDen, 1);
    ASSERT_TRUE(got.frames.back().number);
    ASSERT_TRUE(got.frames.front().number);
    EXPECT_GT(*got.frames.back().number, *got.frames.front().number);
}

TEST_F(Camsim, RtspNeedsTheRightPassword)
{
    Simulator sim({"--password", "right"});
    ASSERT_TRUE(sim.ready()) << sim.process->output();
    // A wrong password, a wrong user and no credentials at all must each fail with the server's
    // refusal and not by timing out. The pull with the right pair afterwards shows that the stream
    // itself was there to be had.
    for (const std::string userinfo : {"admin:wrong@", "other:right@", ""}) {
        const Pulled got = pull(sim.rtsp(userinfo), 1, 20s);
        EXPECT_TRUE(got.frames.empty()) << userinfo;
        EXPECT_NE(got.error.find("Unauthorized"), std::string::npos) << userinfo << ": " << got.error;
    }
    const Pulled basic = pull(sim.rtsp("admin:right@"), 1, 20s);
    EXPECT_EQ(basic.frames.size(), 1u) << basic.error;
}

// Digest is the default scheme, so the other tests cover that one. Here the right password must
// pass and a wrong one must fail under Basic.
TEST_F(Camsim, BasicAuthenticationWorksToo)
{
    Simulator sim({"--password", "right", "--basic-auth"});
    ASSERT_TRUE(sim.ready()) << sim.process->output();
    EXPECT_EQ(pull(sim.rtsp("admin:right@"), 2, 20s).frames.size(), 2u);
    EXPECT_NE(pull(sim.rtsp("admin:wrong@"), 1, 20s).error.find("Unauthorized"), std::string::npos);
}

TEST_F(Camsim, OnvifWithAWrongPasswordOrRefusedFails)
{
    Simulator sim({"--password", "right"});
    ASSERT_TRUE(sim.ready());
    // Shared by both cases: the callback must not run for a wrong password nor for a camera that
    // refuses, since a caller would take it as a stream found.
    bool called = false;
    const auto cb = [&](const OnvifStream&) { called = true; };
    EXPECT_TRUE(onvifCheckOnce(Context{}, {sim.camIP(), "admin", "wrong"}, cb));
    EXPECT_FALSE(called);

    Simulator refusing({"--password", "right", "--refuse-onvif"});
    ASSERT_TRUE(refusing.ready());
    const Error err = onvifCheckOnce(Context{}, {refusing.camIP(), "admin", "right"}, cb);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("camera is not available at"), std::string::npos) << err.message();
    EXPECT_FALSE(called);
}

TEST_F(Camsim, PauseFaultStopsTheStreamForAWhile)
{
    // Told by events, not by arrival times: a loaded machine delivers the
    // frames before the pause late and bunched, which shortens the gap seen here.
    Simulator sim({"--password", "pw", "--pause-after", "1", "--pause-for", "3"});
    ASSERT_TRUE(sim.ready());
    // At 10 frames a second about 10 frames come before the pause, so asking for 30 forces the
    // pull to run across it and well into the resumed stream.
    const Pulled got = pull(sim.rtsp("admin:pw@"), 30, 40s);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), 30u) << sim.process->output();
    // Frames came after the pause, so the simulator has resumed.
    ASSERT_TRUE(sim.process->waitForOutput("camsim: stream resumed")) << sim.process->output();
    const std::string out = sim.process->output();
    const std::optional<int> pausedAt = saidAt(out, "camsim: stream paused for 3 s");
    const std::optional<int> resumedAt = saidAt(out, "camsim: stream resumed");
    ASSERT_TRUE(pausedAt && resumedAt) << out;
    EXPECT_LT(out.find("camsim: stream paused"), out.find("camsim: stream resumed"));
    // The simulator's own clock saw the whole pause (to its stamps' millisecond).
    EXPECT_GE((*resumedAt - *pausedAt + msPerDay) % msPerDay, 2999) << out;

    // The frames in order, and one jump across which the camera's own count
    // went on by most of the pause; elsewhere the count runs on.
    std::vector<uint32_t> numbers;
    for (const Frame& f : got.frames) {
        ASSERT_TRUE(f.number) << "a frame without a readable frame number";
        numbers.push_back(*f.number);
    }
    // Finds the largest step between neighbours. For 9, 10, 41, 42 the steps are 1, 31, 1 and
    // jumpAt ends at the 41. Starting at 1 is valid because 30 frames were asserted, and the
    // strict order checked first keeps the unsigned subtraction from wrapping.
    size_t jumpAt = 1;
    for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_GT(numbers[i], numbers[i - 1]) << "frames in order, none repeated";
        if (numbers[i] - numbers[i - 1] > numbers[jumpAt] - numbers[jumpAt - 1])
            jumpAt = i;
    }
    // Three seconds at 10 frames a second is about 30 numbers, and 20 are required, so some frames
    // around the pause may still arrive. Each other step must stay below one second's worth, 10,
    // which rules out a second pause.
    EXPECT_GE(numbers[jumpAt] - numbers[jumpAt - 1], uint32_t(2 * FPS)) << "frame " << numbers[jumpAt - 1];
    for (size_t i = 1; i < numbers.size(); ++i)
        if (i != jumpAt) {
            EXPECT_LT(numbers[i] - numbers[i - 1], uint32_t(FPS)) << "frame " << numbers[i - 1];
        }
}

TEST_F(Camsim, RemovingTheTimingInfoKeepsEverythingElse)
{
    // An SPS with VUI timing info, as x264 writes it, and a slice after it.
    char path[] = "/tmp/camsim-h264-XXXXXX";
    close(mkstemp(path));
    const std::string cmd = std::string("gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,width=320,height=240,"
                                        "framerate=25/1 ! x264enc ! video/x-h264,stream-format=byte-stream ! filesink location=")
        + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);

    // Both helpers return an Error and give their result through the last argument, so
    // ASSERT_FALSE means that the call worked. The input must be seen to have timing info first,
    // or removing it would prove nothing.
    bool timing = false;
    ASSERT_FALSE(hasTimingInfo(stream, timing));
    ASSERT_TRUE(timing);
    std::vector<uint8_t> stripped;
    ASSERT_FALSE(stripTimingInfo(stream, stripped));
    ASSERT_FALSE(hasTimingInfo(stripped, timing));
    EXPECT_FALSE(timing);
    // 65 bits fewer in the SPS (and the escape bytes among them); the rest
    // of the stream is the same bytes.
    EXPECT_GE(stream.size() - stripped.size(), 8u);
    EXPECT_LE(stream.size() - stripped.size(), 12u);
    // The tail lies in the slice data, far behind the SPS, so it must match when both streams are
    // aligned at their ends.
    EXPECT_TRUE(std::equal(stripped.end() - 1000, stripped.end(), stream.end() - 1000));
    std::vector<uint8_t> again;
    // Stripping a stream that has no timing info must succeed and change nothing.
    ASSERT_FALSE(stripTimingInfo(stripped, again));
    EXPECT_EQ(again, stripped);
}

class CamsimInPrivateNetwork : public testing::PrivateNetwork {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// What a user does: search, take the listed address, check it.
TEST_F(CamsimInPrivateNetwork, AnswersDiscoveryWithAnAddressThatPassesTheCheck)
{
    // Started from this thread, the simulator runs in the case's namespace.
    Simulator sim({"--password", "right", "--discovery", "Камера у двери"});
    // Waits for the discovery line and not for ready(), because a search sent before the simulator
    // listens for probes would go unanswered.
    ASSERT_TRUE(sim.process->waitForOutput("camsim: discovery answers")) << sim.process->output();

    std::vector<DiscoveredCamera> found;
    const Error err = discoverCameras(Context{}, DiscoveryOptions{}, found);
    ASSERT_FALSE(err) << err.message();
    // No other device can be heard in the private namespace, so exactly one camera must be found.
    // The name is not ASCII and has to come back byte for byte.
    ASSERT_EQ(found.size(), 1u) << sim.process->output();
    EXPECT_EQ(found[0].name, "Камера у двери");
    EXPECT_EQ(found[0].hardware, "kinolink-camsim");
    EXPECT_EQ(found[0].address, sim.camIP());

    bool checked = false;
    const Error check = onvifCheckOnce(Context{}, {found[0].address, "admin", "right"},
                                       [&](const OnvifStream&) { checked = true; });
    EXPECT_FALSE(check) << check.message();
    EXPECT_TRUE(checked);
}

// Inside a namespace whose process 1 is the simulator itself, it sees no other
// namespace than the one it would answer in, as on the machine's own network.
TEST(CamsimDiscovery, RefusesToAnswerInTheNamespaceOfProcess1)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces of its own";
    // With --pid and --fork the simulator becomes process 1 of a new PID namespace, and
    // --mount-proc makes /proc show it as such. Its own network namespace is then that of process
    // 1, the case it must refuse, while --net keeps it off the machine's real network.
    CapturedProcess program({"/usr/bin/unshare", "--net", "--pid", "--fork", "--mount-proc", CAMSIM_BINARY,
                             "--discovery", "camera"});
    // The simulator has to exit by itself with code 2, which unshare passes on. Waiting first
    // makes the output complete before it is searched for the refusal and for the absence of an
    // answering line.
    const ExitStatus status = program.wait();
    EXPECT_TRUE(status.exited && status.code == 2) << status.describe() << "\n" << program.output();
    EXPECT_NE(program.output().find("--discovery: refusing to answer WS-Discovery probes in the initial network namespace"), std::string::npos)
        << program.output();
    EXPECT_EQ(program.output().find("camsim: discovery answers"), std::string::npos) << program.output();
}

} // namespace
} // namespace kl::camsim
