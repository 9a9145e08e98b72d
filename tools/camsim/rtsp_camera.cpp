/*
 * Serves the test picture as H.264 over RTSP with gst-rtsp-server, and can also write raw frames
 * to a file descriptor. Both ways start from the same source line and the same pad probe, which
 * draws into each buffer by its frame number, so rendered frames match what the stream feeds its
 * encoder. For the stream, start() registers a factory, and onMediaConfigure() fits a newly built
 * pipeline with its probes and the pause timer. The code finds elements by the names given in the
 * launch lines, so the two have to agree. Network and timers are served by GLib's default main
 * context, which the caller has to run.
 */
#include "rtsp_camera.h"

#include "h264_timing.h"
#include "say.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kl::camsim {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Hands `data` to GLib, which gives it back to its destroy notify.
template <class T>
gpointer handOver(std::unique_ptr<T> data)
{
    // Pairs with reclaim() as the destroy notify, or with a callback that takes the pointer back
    // into a unique_ptr itself.
    return data.release();
}
template <class T>
void reclaim(gpointer p)
{
    std::unique_ptr<T>(static_cast<T*>(p));
}

struct DrawData {
    int width;
    int height;
    Background background;
    uint64_t first = 0; // frames before this one are dropped (rendering only)
    bool live = false;  // a stream: frame 0's making time is published
};

// Runs for each buffer that leaves the source, ahead of the valve and the encoder. If the buffer
// cannot be mapped, it goes on undrawn.
GstPadProbeReturn drawProbe(GstPad*, GstPadProbeInfo* info, gpointer user)
{
    const auto& d = *static_cast<DrawData*>(user);
    // May return a copy and gives up the old reference, so the probe's data must be set to the
    // result at once, before any return.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    // videotestsrc stores the frame count in the buffer offset, starting at 0 for each new
    // pipeline.
    const uint64_t n = GST_BUFFER_OFFSET(buffer);
    if (n < d.first)
        return GST_PAD_PROBE_DROP;

    GstVideoInfo vinfo;
    gst_video_info_set_format(&vinfo, GST_VIDEO_FORMAT_I420, static_cast<guint>(d.width),
                              static_cast<guint>(d.height));
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_WRITE))
        return GST_PAD_PROBE_OK;
    I420Frame f{};
    for (int p = 0; p < 3; ++p) {
        f.planes[p] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        f.strides[p] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    }
    f.width = d.width;
    f.height = d.height;
    drawFrame(f, n, d.background);
    gst_video_frame_unmap(&frame);
    if (d.live && n == 0) {
        // Frame n of this stream is made n frame periods later, on the
        // source's clock: with this line a reader works out each frame's age.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        say("stream frame 0 made at %lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    }
    return GST_PAD_PROBE_OK;
}

// Replaces each encoded buffer by a copy without timing info. When mapping or rewriting fails, the
// buffer passes unchanged.
GstPadProbeReturn stripTimingProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    std::vector<uint8_t> out;
    const Error err = stripTimingInfo({map.data, map.size}, out);
    gst_buffer_unmap(buffer, &map);
    if (err) {
        std::fprintf(stderr, "camsim: %s\n", err.message().c_str());
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* rewritten = gst_buffer_new_allocate(nullptr, out.size(), nullptr);
    gst_buffer_fill(rewritten, 0, out.data(), out.size());
    // Carries over timestamps and flags, which the payloader needs, but not the old bytes. It has
    // to happen before the old buffer is released.
    gst_buffer_copy_into(rewritten, buffer, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = rewritten;
    return GST_PAD_PROBE_OK;
}

Background backgroundOf(const StreamOptions& s)
{
    return s.picture == "bars" ? Background::ScrollingBars : Background::Source;
}

std::string sourceLine(const StreamOptions& s, bool live)
{
    // Our own bars are drawn over a plain black source.
    const std::string pattern = s.picture == "bars" ? "black" : s.picture;
    return "videotestsrc name=src pattern=" + pattern + (live ? " is-live=true" : "")
        + " ! video/x-raw,format=I420,width=" + std::to_string(s.width) + ",height=" + std::to_string(s.height)
        + ",framerate=" + std::to_string(s.fpsNum) + "/" + std::to_string(s.fpsDen);
}

// The probe owns its DrawData, which reclaim() frees when the probe goes away.
void addDrawProbe(GstElement* bin, const StreamOptions& s, uint64_t first, bool live)
{
    GPtr<GstElement> src(gst_bin_get_by_name(GST_BIN(bin), "src"));
    GPtr<GstPad> pad(gst_element_get_static_pad(src.get(), "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, drawProbe,
                      handOver(std::make_unique<DrawData>(DrawData{s.width, s.height, backgroundOf(s), first, live})),
                      reclaim<DrawData>);
}

// Holds a reference to the valve, so that it still exists when a timer fires after the pipeline is
// gone.
struct PauseData {
    GPtr<GstElement> valve;
    int seconds;
};

gboolean resumeStream(gpointer user)
{
    auto* p = static_cast<PauseData*>(user);
    g_object_set(p->valve.get(), "drop", FALSE, nullptr);
    say("stream resumed");
    return G_SOURCE_REMOVE;
}

// A one-shot timer that takes ownership of `user` and passes it on to the timer that ends the
// pause. The source keeps counting behind the closed valve, so after 3 s at 25 fps the frame
// number has jumped by about 75.
gboolean pauseStream(gpointer user)
{
    auto p = std::unique_ptr<PauseData>(static_cast<PauseData*>(user));
    g_object_set(p->valve.get(), "drop", TRUE, nullptr);
    say("stream paused for %d s", p->seconds);
    // Read before the call below, whose arguments may be evaluated in any order and which moves
    // `p` away.
    const int seconds = p->seconds;
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds) * 1000, resumeStream, handOver(std::move(p)),
                       reclaim<PauseData>);
    return G_SOURCE_REMOVE;
}

} // namespace

std::string streamLaunchLine(const StreamOptions& s)
{
    // 30000/1001 gives 30. A rate below one frame in two seconds would round to 0 and is raised to
    // 1.
    const int keyInterval = std::max(1, static_cast<int>(std::lround(double(s.fpsNum) / s.fpsDen)));
    // 640x480 at 25 fps gives 7680000 / 4000 = 1920 kbit/s; 320x240 would give 480 and is raised
    // to 1024. The product is taken in 64 bits because 640 * 480 * 30000 no longer fits an int.
    const int bitrate = s.bitrateKbps > 0
        ? s.bitrateKbps
        : std::max(1024, static_cast<int>(int64_t{s.width} * s.height * s.fpsNum / s.fpsDen / 4000));
    // One key frame a second, as cameras commonly send, so a new client gets a
    // picture soon; the parameter sets travel in band with every key frame.
    return "( " + sourceLine(s, true) + " ! valve name=fault drop=false"
        + " ! x264enc name=enc speed-preset=ultrafast tune=zerolatency byte-stream=true key-int-max="
        + std::to_string(keyInterval) + " bitrate=" + std::to_string(bitrate)
        + " ! video/x-h264,stream-format=byte-stream,alignment=au"
        // Without timing info the SDP carries no frame rate either.
        + (s.timingInfo ? "" : " ! capssetter replace=true caps=\"video/x-h264,stream-format=byte-stream,alignment=au\"")
        + " ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

namespace {

// What the server's callbacks read; lives as long as the camera.
struct Config {
    RtspOptions rtsp;
    StreamOptions stream;
};

// Called when the factory has built a pipeline, not for each client, since the factory is shared.
// Numbering and the pause timer therefore start anew with each pipeline.
void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer user)
{
    const auto& st = *static_cast<Config*>(user);
    GPtr<GstElement> bin(gst_rtsp_media_get_element(media));
    addDrawProbe(bin.get(), st.stream, 0, true);
    if (!st.stream.timingInfo) {
        GPtr<GstElement> enc(gst_bin_get_by_name(GST_BIN(bin.get()), "enc"));
        GPtr<GstPad> pad(gst_element_get_static_pad(enc.get(), "src"));
        // Sits on the encoder's output, before the payloader reads the parameter sets.
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, stripTimingProbe, nullptr, nullptr);
    }
    if (st.rtsp.pauseForSeconds > 0) {
        auto p = std::make_unique<PauseData>(
            PauseData{GPtr<GstElement>(gst_bin_get_by_name(GST_BIN(bin.get()), "fault")), st.rtsp.pauseForSeconds});
        // No destroy notify here: pauseStream() frees the data itself, and a second owner would
        // free it twice.
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(st.rtsp.pauseAfterSeconds) * 1000, pauseStream,
                           handOver(std::move(p)), nullptr);
    }
    say("stream started");
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    GstRTSPConnection* conn = gst_rtsp_client_get_connection(client);
    say("rtsp client connected from %s", conn ? gst_rtsp_connection_get_ip(conn) : "?");
}

} // namespace

// The server's callbacks hold a pointer to `config`. It is declared before `server`, so it is
// destroyed after it.
struct RtspCamera::State {
    Config config;
    GPtr<GstRTSPServer> server;
    guint sourceId = 0;
};

RtspCamera::RtspCamera() : state_(std::make_unique<State>()) {}

RtspCamera::~RtspCamera()
{
    // The attached source keeps the server listening and must go before the state does; 0 means
    // that start() has not attached one.
    if (state_->sourceId)
        g_source_remove(state_->sourceId);
}

Error RtspCamera::start(const RtspOptions& rtsp, const StreamOptions& stream)
{
    state_->config = {rtsp, stream};
    state_->server.reset(gst_rtsp_server_new());
    GstRTSPServer* server = state_->server.get();
    g_object_set(server, "address", rtsp.address.c_str(), "service", std::to_string(rtsp.port).c_str(), nullptr);

    // The mount points take over this reference further down, which is why it is not held in a
    // GPtr.
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, streamLaunchLine(stream).c_str());
    // One encoder for all clients, like a camera.
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // For "any" the factory keeps its default set of transports.
    if (rtsp.transport == "tcp")
        gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
    else if (rtsp.transport == "udp")
        gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_UDP);
    g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigure), &state_->config);
    g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);

    if (!rtsp.user.empty()) {
        GPtr<GstRTSPAuth> auth(gst_rtsp_auth_new());
        // The token gives a logged-in user the role "camera-user", and the factory grants that
        // same role access. If the two strings differ, correct credentials are refused as well.
        GstRTSPToken* token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "camera-user", nullptr);
        if (rtsp.digest) {
            gst_rtsp_auth_set_supported_methods(auth.get(), GST_RTSP_AUTH_DIGEST);
            gst_rtsp_auth_add_digest(auth.get(), rtsp.user.c_str(), rtsp.password.c_str(), token);
        } else {
            gst_rtsp_auth_set_supported_methods(auth.get(), GST_RTSP_AUTH_BASIC);
            GCharPtr basic(gst_rtsp_auth_make_basic(rtsp.user.c_str(), rtsp.password.c_str()));
            gst_rtsp_auth_add_basic(auth.get(), basic.get(), token);
        }
        // The auth object holds its own reference to the token.
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth.get());
        gst_rtsp_media_factory_add_role(factory, "camera-user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                        TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }

    GPtr<GstRTSPMountPoints> mounts(gst_rtsp_server_get_mount_points(server));
    gst_rtsp_mount_points_add_factory(mounts.get(), rtsp.path.c_str(), factory);

    // Binds the port and attaches to the default main context; 0 means failure, for instance
    // because the port is taken.
    state_->sourceId = gst_rtsp_server_attach(server, nullptr);
    if (state_->sourceId == 0)
        return Error("rtsp listen on " + rtsp.address + ":" + std::to_string(rtsp.port) + " failed");
    return {};
}

// Meaningful once start() has stored the options. The credentials are left out, so clients have to
// bring their own.
std::string RtspCamera::uri() const
{
    const RtspOptions& r = state_->config.rtsp;
    return "rtsp://" + r.address + ":" + std::to_string(r.port) + r.path;
}

Error renderFrames(const StreamOptions& stream, uint64_t first, uint64_t last, int fd)
{
    GError* parseError = nullptr;
    const std::string line = sourceLine(stream, false) + " ! fdsink name=sink fd=" + std::to_string(fd);
    GPtr<GstElement> pipeline(gst_parse_launch(line.c_str(), &parseError));
    // The parser can set an error and still return a partial pipeline, so the error is what is
    // tested. Its text is copied before it is freed.
    if (parseError) {
        Error err("render pipeline failed, err=" + std::string(parseError->message));
        g_error_free(parseError);
        return err;
    }
    GPtr<GstElement> src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    // Counting starts at 0, so frames up to `last` need last + 1 buffers: for 10-12 the source
    // makes 13, the probe drops the first 10, and 3 are written.
    g_object_set(src.get(), "num-buffers", static_cast<gint>(last + 1), nullptr);
    addDrawProbe(pipeline.get(), stream, first, false);

    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    GPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // Waits without a time limit until the last frame is written or an element fails.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus.get(), GST_CLOCK_TIME_NONE,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    Error result;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        result = Error("render failed, err=" + std::string(e ? e->message : "?"));
        g_clear_error(&e);
    }
    gst_message_unref(msg);
    // A pipeline has to be back in the NULL state before its last reference goes, which happens on
    // return.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return result;
}

} // namespace kl::camsim
