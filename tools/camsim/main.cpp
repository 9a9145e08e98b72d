// kinolink-camsim: a simulated IP camera on this machine, for trying kinolink
// without a camera and for the end-to-end tests.
#include "app_discovery/testing/fake_responder.h"
#include "app_onvif/testing/fake_camera.h"
#include "app_onvif/uri.h"
#include "rtsp_camera.h"
#include "say.h"

#include <getopt.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace kl::camsim;

// Printed to standard output for --help and to standard error after a bad option. The defaults
// here are plain text: the ONVIF port is set in main(), the RTSP and picture ones come with
// default-constructed RtspOptions and StreamOptions, so a changed default has to be changed here
// as well.
constexpr const char* usage = R"(usage: kinolink-camsim [options]
A simulated IP camera: ONVIF device and media services whose GetStreamUri
points at an RTSP server with a live H.264 test picture.

  --address ADDR       address to listen on (default 127.0.0.1)
  --onvif-port PORT    ONVIF port (default 8080): CameraIP = ADDR:PORT
  --rtsp-port PORT     RTSP port (default 8554)
  --path PATH          stream path (default /live)
  --user NAME          user name the camera requires on ONVIF and RTSP
                       (default admin; empty: none)
  --password PASS      password the camera requires (default tulbo)
  --basic-auth         HTTP Basic instead of Digest authentication on RTSP
  --transport T        RTP transports offered: any, udp or tcp (default any)
  --size WxH           picture size (default 640x480; width a multiple of 32)
  --fps N[/D]          frame rate (default 25)
  --bitrate KBPS       H.264 bit rate (default: from the picture size)
  --picture NAME       bars (moving colour bars, default) or a videotestsrc
                       pattern (smpte, ball, snow, ...); every picture shows
                       the frame number in digits and in a band at the bottom
  --no-timing          no frame rate in the stream (no VUI timing info in the SPS)
  --onvif-rate N       the frame rate limit the ONVIF profile names (default:
                       the frame rate, rounded; 0: none)
  --pause-after S      fault: S seconds after a stream starts, stop sending ...
  --pause-for N        ... for N seconds
  --onvif-http-auth A  HTTP authentication ONVIF demands besides WS-Security:
                       none (default), digest or basic
  --refuse-onvif       fault: answer every ONVIF request with HTTP 503
  --no-onvif           RTSP only
  --discovery NAME     answer WS-Discovery probes on ADDR's interface as the
                       camera NAME (model "kinolink-camsim"); only inside a
                       network namespace of its own (unshare -n), never on a
                       real network
  --render A-B         write frames A..B of the picture as raw I420 to standard
                       output, as the stream draws them before encoding, and exit
)";

// Takes the whole text as one decimal number: "25" gives 25, while "", " 25", "+25", "25x" and a
// number too big for int give false. A minus sign is accepted, so callers check the range
// themselves. After false, `out` may have changed: "25x" stores 25 before the trailing x is
// noticed.
bool parseInt(std::string_view text, int& out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits at the first `sep`, so "640x480" gives 640 and 480, and "1x2x3" fails on its second half
// "2x3". When only the second half is bad, `a` has been written already.
bool parsePair(std::string_view text, char sep, int& a, int& b)
{
    const size_t pos = text.find(sep);
    if (pos == std::string_view::npos)
        return false;
    return parseInt(text.substr(0, pos), a) && parseInt(text.substr(pos + 1), b);
}

// Runs as a GLib source inside the main loop, not in the signal handler itself, so it may call
// GLib freely. Quitting makes g_main_loop_run() in main() return, and the clean-up happens there.
gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// True when videotestsrc knows `name` as a pattern.
bool isTestPattern(const std::string& name)
{
    // Asks the installed plugin instead of keeping a list here. Needs gst_init() to have run.
    // Without the videotestsrc plugin no name is known, and main() then refuses every picture but
    // bars.
    GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
    if (!src)
        return false;
    bool known = false;
    // The nicks of the enum's values are the names a launch line takes for the property; the match
    // is exact, capitals included.
    if (GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(src), "pattern");
        property && G_IS_PARAM_SPEC_ENUM(property))
        known = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(property)->enum_class, name.c_str()) != nullptr;
    gst_object_unref(src);
    return known;
}

// The ONVIF side: the fake camera of the ONVIF unit, with the same address and
// credentials as the RTSP server, handing out its stream.
// Its one profile names the stream's size and frame rate.
std::unique_ptr<kl::testing::FakeCamera> startOnvif(const RtspOptions& rtsp, const StreamOptions& stream, int port,
                                                    const std::string& streamUri, int frameRateLimit,
                                                    kl::testing::HttpAuth httpAuth, bool refuse)
{
    kl::testing::FakeCameraConfig config;
    config.host = rtsp.address;
    config.port = port;
    config.user = rtsp.user;
    config.password = rtsp.password;
    config.model = "camsim";
    config.streamUri = streamUri;
    config.httpAuth = httpAuth;
    // The profiles get the stream's own size, so what a client reads over ONVIF agrees with what
    // it then receives over RTSP. Only the frame rate limit can differ, through --onvif-rate.
    for (kl::testing::FakeProfile& profile : config.profiles) {
        profile.frameRateLimit = frameRateLimit;
        profile.width = stream.width;
        profile.height = stream.height;
    }
    if (refuse)
        config.misbehave["*"] = {kl::testing::Misbehaviour::HttpStatus, 503, {}, {}};
    // Captured by value below, because the callback is still used after this function and its
    // reference parameters are gone.
    const bool checksUser = !rtsp.user.empty();
    config.onRequest = [checksUser](const kl::testing::SeenRequest& r) {
        // ONVIF lets a client ask for the time without credentials, since it needs the camera's
        // clock to build a valid WS-Security header. Such a request is therefore not logged as
        // unauthenticated.
        const bool open = !checksUser || r.operation == "GetSystemDateAndTime";
        say("onvif %s%s%s", r.operation.c_str(), open || r.authenticated ? "" : " (not authenticated)",
            r.violations.empty() ? "" : (" violation: " + r.violations.front()).c_str());
    };
    // Returned whether or not it could listen; main() asks running() before it uses the address.
    return std::make_unique<kl::testing::FakeCamera>(config);
}

struct LoopUnref {
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

} // namespace

// Parses the options, checks how they fit together, takes the --render short cut, then starts
// RTSP, ONVIF and discovery in that order, since each hands out an address of the one before. The
// exit status is 2 for options that cannot be used, 1 when rendering or a server fails, otherwise
// 0.
int main(int argc, char** argv)
{
    // Takes GStreamer's own --gst-... options out of argv, which getopt_long() below would refuse,
    // and so has to come first. isTestPattern() and both pipelines rely on it too.
    gst_init(&argc, &argv);
    // Lines reach a reader at once even when stdout is a pipe or a file, where the C library would
    // hold them back in blocks. It must come before the first output on the stream.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    RtspOptions rtsp;
    StreamOptions stream;
    std::string render;
    int onvifPort = 8080;
    int onvifRate = -1; // -1: from the stream's frame rate
    bool onvif = true, refuseOnvif = false;
    std::string discoveryName; // empty: no WS-Discovery
    kl::testing::HttpAuth onvifHttpAuth = kl::testing::HttpAuth::None;
    // The values start at 1000 to stay clear of character codes: getopt_long() itself returns '?'
    // for an option it does not know.
    enum {
        Address = 1000,
        OnvifPort,
        RtspPort,
        Path,
        User,
        Password,
        BasicAuth,
        Transport,
        Size,
        Fps,
        Bitrate,
        Picture,
        NoTiming,
        OnvifRate,
        PauseAfter,
        PauseFor,
        OnvifHttpAuth,
        RefuseOnvif,
        NoOnvif,
        Discovery,
        Render,
        Help,
    };
    // With a null flag pointer getopt_long() returns the last field, which the switch below
    // handles. The row of zeros ends the table, so new options go above it.
    const option longOptions[] = {
        {"address", required_argument, nullptr, Address},
        {"onvif-port", required_argument, nullptr, OnvifPort},
        {"rtsp-port", required_argument, nullptr, RtspPort},
        {"path", required_argument, nullptr, Path},
        {"user", required_argument, nullptr, User},
        {"password", required_argument, nullptr, Password},
        {"basic-auth", no_argument, nullptr, BasicAuth},
        {"transport", required_argument, nullptr, Transport},
        {"size", required_argument, nullptr, Size},
        {"fps", required_argument, nullptr, Fps},
        {"bitrate", required_argument, nullptr, Bitrate},
        {"picture", required_argument, nullptr, Picture},
        {"no-timing", no_argument, nullptr, NoTiming},
        {"onvif-rate", required_argument, nullptr, OnvifRate},
        {"pause-after", required_argument, nullptr, PauseAfter},
        {"pause-for", required_argument, nullptr, PauseFor},
        {"onvif-http-auth", required_argument, nullptr, OnvifHttpAuth},
        {"refuse-onvif", no_argument, nullptr, RefuseOnvif},
        {"no-onvif", no_argument, nullptr, NoOnvif},
        {"discovery", required_argument, nullptr, Discovery},
        {"render", required_argument, nullptr, Render},
        {"help", no_argument, nullptr, Help},
        {nullptr, 0, nullptr, 0},
    };
    // Returns the exit status, so that a caller can report and leave main() in one statement.
    auto bad = [](const char* what, const char* value) {
        std::fprintf(stderr, "kinolink-camsim: bad %s: %s\n%s", what, value, usage);
        return 2;
    };
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        // optarg is null for options without an argument, and a string_view must not be made from
        // a null pointer.
        const std::string_view arg = optarg ? optarg : "";
        switch (c) {
        case Address: rtsp.address = arg; break;
        case OnvifPort:
            if (!parseInt(arg, onvifPort) || onvifPort <= 0 || onvifPort > 65535)
                return bad("port", optarg);
            break;
        case OnvifHttpAuth:
            if (arg == "none")
                onvifHttpAuth = kl::testing::HttpAuth::None;
            else if (arg == "digest")
                onvifHttpAuth = kl::testing::HttpAuth::Digest;
            else if (arg == "basic")
                onvifHttpAuth = kl::testing::HttpAuth::Basic;
            else
                return bad("ONVIF HTTP authentication", optarg);
            break;
        case RefuseOnvif: refuseOnvif = true; break;
        case NoOnvif: onvif = false; break;
        case Discovery:
            // An empty name means "no discovery" further down, so accepting it would quietly
            // switch the option off.
            if (arg.empty())
                return bad("camera name", optarg);
            discoveryName = arg;
            break;
        case RtspPort:
            if (!parseInt(arg, rtsp.port) || rtsp.port <= 0 || rtsp.port > 65535)
                return bad("port", optarg);
            break;
        case Path:
            // RtspCamera::uri() appends the path straight after the port, so the slash has to be
            // part of it.
            if (!arg.starts_with("/"))
                return bad("path", optarg);
            rtsp.path = arg;
            break;
        // An empty name is allowed and turns authentication off, whatever the password is.
        case User: rtsp.user = arg; break;
        case Password: rtsp.password = arg; break;
        case BasicAuth: rtsp.digest = false; break;
        case Transport:
            // RtspCamera::start() compares with "tcp" and "udp" and treats anything else as any,
            // so a typing error has to be caught here.
            if (arg != "any" && arg != "udp" && arg != "tcp")
                return bad("transport", optarg);
            rtsp.transport = arg;
            break;
        case Size: {
            std::string why;
            if (!parsePair(arg, 'x', stream.width, stream.height))
                return bad("size", optarg);
            // The reason goes into the message: 720x576 is refused because 720 leaves 16 when
            // divided by 32.
            if (!sizeSupported(stream.width, stream.height, why))
                return bad("size", (std::string(optarg) + " (" + why + ")").c_str());
            break;
        }
        case Fps:
            // "30000/1001" is read as a pair. "25" has no slash, so the denominator is set back to
            // 1 and the text is read as one number; without the reset, an earlier --fps 30000/1001
            // would leave 1001 behind. "25/" fails both ways.
            if (!parsePair(arg, '/', stream.fpsNum, stream.fpsDen)) {
                stream.fpsDen = 1;
                if (!parseInt(arg, stream.fpsNum))
                    return bad("frame rate", optarg);
            }
            // Also catches "25/0", which parses as a pair; the rate is divided by the denominator
            // later on.
            if (stream.fpsNum <= 0 || stream.fpsDen <= 0)
                return bad("frame rate", optarg);
            break;
        case Bitrate:
            // Zero is refused because streamLaunchLine() reads it as "work the rate out from the
            // picture size".
            if (!parseInt(arg, stream.bitrateKbps) || stream.bitrateKbps <= 0)
                return bad("bit rate", optarg);
            break;
        // Checked after the loop by isTestPattern().
        case Picture: stream.picture = arg; break;
        case NoTiming: stream.timingInfo = false; break;
        case OnvifRate:
            // Zero is a real value here (no limit), while negative ones are kept for "not given".
            if (!parseInt(arg, onvifRate) || onvifRate < 0)
                return bad("frame rate limit", optarg);
            break;
        case PauseAfter:
            if (!parseInt(arg, rtsp.pauseAfterSeconds) || rtsp.pauseAfterSeconds < 0)
                return bad("pause", optarg);
            break;
        case PauseFor:
            // Zero means no pause at all: the fault is armed only for a length above zero.
            if (!parseInt(arg, rtsp.pauseForSeconds) || rtsp.pauseForSeconds < 0)
                return bad("pause", optarg);
            break;
        // Kept as text until the loop is done, so that --size, --fps and --picture count wherever
        // they stand on the command line.
        case Render: render = arg; break;
        case Help: std::fputs(usage, stdout); return 0;
        // An unknown option or a missing argument ends up here; getopt_long() has already printed
        // what was wrong.
        default: std::fputs(usage, stderr); return 2;
        }
    }
    // getopt_long() moves plain words behind the options, so whatever is left from optind on is an
    // argument nobody asked for.
    if (optind < argc)
        return bad("argument", argv[optind]);
    // The name goes unquoted into the launch line in sourceLine(), so nothing but "bars" or a
    // known pattern may pass.
    if (stream.picture != "bars" && !isTestPattern(stream.picture))
        return bad("picture", stream.picture.c_str());
    // The discovery answer carries the address of the ONVIF server, which does not exist with
    // --no-onvif.
    if (!discoveryName.empty() && !onvif)
        return bad("option", "--discovery needs ONVIF");
    // Checked before anything listens: the answers must never reach a real network.
    if (!discoveryName.empty()) {
        if (kl::Error err = kl::testing::requirePrivateNetwork()) {
            std::fprintf(stderr, "kinolink-camsim: --discovery: %s\n", err.message().c_str());
            return 2;
        }
    }

    if (!render.empty()) {
        int first, last;
        // Both ends count: "10-12" is three frames and "0-0" is one. "12-10" is refused, and so is
        // "-1-5", whose first half is empty.
        if (!parsePair(render, '-', first, last) || first < 0 || last < first)
            return bad("frame range", render.c_str());
        // Writes to the descriptor itself, past stdio's buffer, and returns before any server is
        // started.
        if (kl::Error err = renderFrames(stream, static_cast<uint64_t>(first), static_cast<uint64_t>(last),
                                         STDOUT_FILENO)) {
            std::fprintf(stderr, "kinolink-camsim: %s\n", err.message().c_str());
            return 1;
        }
        return 0;
    }

    // The null context is GLib's default one, the same that the RTSP server, its pause timers and
    // the signal sources attach to. RTSP clients are therefore served only once the loop runs.
    std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(nullptr, FALSE));
    // Declared after the loop and so destroyed before it.
    RtspCamera camera;
    if (kl::Error err = camera.start(rtsp, stream)) {
        std::fprintf(stderr, "kinolink-camsim: %s\n", err.message().c_str());
        return 1;
    }
    say("rtsp %s: H.264 %dx%d at %d/%d fps, %s; %s", camera.uri().c_str(), stream.width, stream.height,
        stream.fpsNum, stream.fpsDen, stream.timingInfo ? "frame rate in the SPS" : "no timing info in the SPS",
        rtsp.user.empty() ? "no authentication"
                          : ((rtsp.digest ? "digest" : "basic") + std::string(" authentication as ") + rtsp.user).c_str());

    std::unique_ptr<kl::testing::FakeCamera> onvifServer;
    if (onvif) {
        // Rounds to the nearest whole number, halves upwards: 30000/1001 gives 30 and 25/2 gives
        // 13.
        if (onvifRate < 0)
            onvifRate = static_cast<int>(std::lround(double(stream.fpsNum) / stream.fpsDen));
        onvifServer = startOnvif(rtsp, stream, onvifPort, camera.uri(), onvifRate, onvifHttpAuth, refuseOnvif);
        if (!onvifServer->running()) {
            std::fprintf(stderr, "kinolink-camsim: onvif listen on %s:%d failed\n", rtsp.address.c_str(), onvifPort);
            return 1;
        }
        const char* httpAuth = onvifHttpAuth == kl::testing::HttpAuth::Digest  ? "; HTTP Digest demanded"
                               : onvifHttpAuth == kl::testing::HttpAuth::Basic ? "; HTTP Basic demanded"
                                                                              : "";
        say("onvif http://%s/onvif/device_service: GetStreamUri gives %s, frame rate limit %d%s%s",
            onvifServer->address().c_str(), camera.uri().c_str(), onvifRate, httpAuth,
            refuseOnvif ? "; refusing every request (HTTP 503)" : "");
    }
    std::unique_ptr<kl::testing::FakeResponder> discovery;
    if (!discoveryName.empty()) {
        kl::testing::FakeDevice device;
        // Scopes are URIs: a name with blanks or non-ASCII letters goes percent-encoded, as cameras write it.
        device.scopes = {"onvif://www.onvif.org/type/video_encoder",
                         "onvif://www.onvif.org/name/" + kl::onvif::percentEncode(discoveryName),
                         "onvif://www.onvif.org/hardware/kinolink-camsim"};
        // The address already contains the port, so this is the same service URL as in the log
        // line above.
        device.xaddrs = "http://" + onvifServer->address() + "/onvif/device_service";
        kl::testing::FakeResponderConfig config;
        // The device is copied, which is why its xaddrs can still be logged after the
        // configuration has been moved away.
        config.devices = {device};
        config.interfaceAddress = rtsp.address;
        if (kl::Error err = kl::testing::FakeResponder::start(std::move(config), discovery)) {
            std::fprintf(stderr, "kinolink-camsim: WS-Discovery: %s\n", err.message().c_str());
            return 1;
        }
        say("discovery answers probes to 239.255.255.250:3702 on %s in %s as \"%s\" with %s", rtsp.address.c_str(),
            kl::testing::networkNamespace().c_str(), discoveryName.c_str(), device.xaddrs.c_str());
    }
    // Installed once everything is listening; until then a Ctrl-C simply ends the process in the
    // default way.
    g_unix_signal_add(SIGINT, quitLoop, loop.get());
    g_unix_signal_add(SIGTERM, quitLoop, loop.get());
    // Blocks until quitLoop() runs. After that the servers are destroyed in reverse order:
    // discovery, ONVIF, RTSP.
    g_main_loop_run(loop.get());
    say("stopped");
    return 0;
}
