#include "stream.h"

#include "frame_output.h"

#include "app_loopback/placeholder.h"
#include "core/format.h"
#include "core/uri_password.h"

#include <gst/app/gstappsink.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace kl {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <class T>
using GstRef = std::unique_ptr<T, ObjectUnref>;

struct SampleUnref {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct MessageUnref {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

// videoscale's 2-tap "bilinear": 1920x1080 into 1280x720 costs ~1.9 ms a
// frame here, "nearest-neighbour" ~0.8 ms but drops every third line of fine
// detail (36.9 dB from a lanczos scaling of the simulator's picture against
// 42.0 dB), "bilinear2" ~2.8 ms for 46.8 dB. bench/stream-bench measures them.
constexpr int scaleMethodBilinear = 1;

// A sample from the appsink; mapped on the writer's thread when written.
class SampleFrame : public CameraFrame {
public:
    explicit SampleFrame(GstSample* sample) : sample_(sample) {}
    ~SampleFrame() override
    {
        if (mapped_)
            gst_video_frame_unmap(&frame_);
    }

    Error bytes(std::vector<uint8_t>& scratch, std::span<const uint8_t>& out) override
    {
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(sample_.get());
        GstBuffer* buffer = gst_sample_get_buffer(sample_.get());
        if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
            return Error("a camera frame without its video format");
        if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420)
            return Error("a camera frame that is not I420");
        if (!gst_video_frame_map(&frame_, &info, buffer, GST_MAP_READ))
            return Error("a camera frame that cannot be read");
        mapped_ = true;
        out = packedI420(frame_, scratch);
        return {};
    }

private:
    std::unique_ptr<GstSample, SampleUnref> sample_;
    GstVideoFrame frame_{};
    bool mapped_ = false;
};

// On the pipeline's streaming thread: each rendered frame to the writer.
GstFlowReturn onNewSample(GstAppSink* sink, gpointer output)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    static_cast<FrameOutput*>(output)->offerCamera(std::make_unique<SampleFrame>(sample));
    return GST_FLOW_OK;
}

GstFlowReturn onNewPreroll(GstAppSink*, gpointer)
{
    return GST_FLOW_OK; // the same frame comes again as a sample once playing
}

// The structure name of `caps`, and for RTP its media, say whether it is video or audio.
bool capsAre(const GstCaps* caps, const char* media)
{
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return false;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* name = gst_structure_get_name(s);
    if (g_str_has_prefix(name, media) && name[std::strlen(media)] == '/')
        return true;
    const char* rtpMedia = gst_structure_get_string(s, "media");
    return g_str_equal(name, "application/x-rtp") && rtpMedia && g_str_equal(rtpMedia, media);
}

// uridecodebin asks before it plugs a decoder: an audio stream is left undecoded.
gboolean onAutoplugContinue(GstElement*, GstPad*, GstCaps* caps, gpointer)
{
    return !capsAre(caps, "audio");
}

// A decoded video stream from uridecodebin goes to the queue; others stay unlinked.
void onPadAdded(GstElement*, GstPad* pad, gpointer queue)
{
    std::unique_ptr<GstCaps, CapsUnref> caps(gst_pad_get_current_caps(pad));
    if (!caps)
        caps.reset(gst_pad_query_caps(pad, nullptr));
    if (!capsAre(caps.get(), "video"))
        return;
    GstRef<GstPad> sink(gst_element_get_static_pad(static_cast<GstElement*>(queue), "sink"));
    if (!gst_pad_is_linked(sink.get()))
        gst_pad_link(pad, sink.get());
}

// The source's jitter buffer, for sources that have one (rtspsrc).
void onSourceSetup(GstElement*, GstElement* source, gpointer latencyMs)
{
    auto* property = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "latency");
    if (!property)
        return;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_UINT);
    g_value_set_uint(&value, *static_cast<const guint*>(latencyMs));
    GValue converted = G_VALUE_INIT;
    g_value_init(&converted, property->value_type);
    if (g_value_transform(&value, &converted))
        g_object_set_property(G_OBJECT(source), "latency", &converted);
    g_value_unset(&converted);
    g_value_unset(&value);
}

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

} // namespace

std::span<const uint8_t> packedI420(const GstVideoFrame& frame, std::vector<uint8_t>& scratch)
{
    const auto* base = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    size_t total = 0;
    bool tight = true;
    for (int plane = 0; plane < 3; ++plane) {
        const auto width = static_cast<size_t>(GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane));
        const auto height = static_cast<size_t>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane));
        tight = tight && static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane)) == width
                && static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane)) == base + total;
        total += width * height;
    }
    if (tight)
        return {base, total};
    scratch.resize(total);
    uint8_t* out = scratch.data();
    for (int plane = 0; plane < 3; ++plane) {
        const auto width = static_cast<size_t>(GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane));
        const int height = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        const auto* in = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        for (int row = 0; row < height; ++row, out += width)
            std::memcpy(out, in + static_cast<ptrdiff_t>(row) * stride, width);
    }
    return scratch;
}

std::string withoutPassword(std::string text, const std::string& uri)
{
    const std::string_view password = uriPassword(uri);
    if (password.empty())
        return text;
    const auto replaceAll = [&](const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replaceAll(uri, maskUriPassword(uri));
    // The user information as elements print it, raw and percent-decoded.
    const auto userInfoEnd = [](std::string_view secret) {
        std::string text(":");
        text.append(secret);
        text.push_back('@');
        return text;
    };
    const std::string mask = userInfoEnd(passwordMask);
    replaceAll(userInfoEnd(password), mask);
    std::unique_ptr<gchar, GFree> decoded(g_uri_unescape_string(std::string(password).c_str(), nullptr));
    if (decoded && *decoded)
        replaceAll(userInfoEnd(decoded.get()), mask);
    return text;
}

struct Stream::Parts {
    StreamOptions options;
    std::string uri;
    StreamTimes times;
    guint latencyMs = 0;
    UniqueFD signals;
    std::unique_ptr<FrameOutput> output; // outlives the pipeline, which calls into it
    GstRef<GstElement> pipeline;
    GstRef<GstBus> bus;
    Error buildError;

    Error build();
    std::optional<StreamEnd> handle(GstMessage* message);
    StreamEnd errorEnd(GstMessage* message) const;
    bool live = false;
};

Error Stream::Parts::build()
{
    pipeline.reset(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new("stream"))));
    bus.reset(gst_element_get_bus(pipeline.get()));
    const auto make = [&](const char* factory, GstElement*& element) -> Error {
        element = gst_element_factory_make(factory, nullptr);
        if (!element)
            return errorf("the GStreamer element %s is missing", factory);
        gst_bin_add(GST_BIN(pipeline.get()), element);
        return {};
    };
    GstElement *source, *queue, *convert, *scale, *scaled, *rate, *rates, *sink;
    for (const auto& [factory, element] :
         {std::pair{"uridecodebin", &source}, {"queue", &queue}, {"videoconvert", &convert},
          {"videoscale", &scale}, {"capsfilter", &scaled}, {"videorate", &rate}, {"capsfilter", &rates},
          {"appsink", &sink}})
        if (Error err = make(factory, *element))
            return err;

    g_object_set(source, "uri", uri.c_str(), "use-buffering", TRUE, nullptr);
    g_signal_connect(source, "source-setup", G_CALLBACK(onSourceSetup), &latencyMs);
    g_signal_connect(source, "autoplug-continue", G_CALLBACK(onAutoplugContinue), nullptr);
    g_signal_connect(source, "pad-added", G_CALLBACK(onPadAdded), queue);

    // The device's size, the picture's aspect kept with black borders.
    g_object_set(scale, "add-borders", TRUE, "method", scaleMethodBilinear, nullptr);
    const auto setCaps = [](GstElement* element, const std::string& text) {
        std::unique_ptr<GstCaps, CapsUnref> caps(gst_caps_from_string(text.c_str()));
        g_object_set(element, "caps", caps.get(), nullptr);
    };
    setCaps(scaled, sprintf("video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1", options.size.width,
                            options.size.height));
    // videorate takes the first structure that fits: a stream's own rate in
    // range fits the second and stays; one without a rate fits only the first
    // and is paced to --rate.
    setCaps(rates, sprintf("video/x-raw,framerate=%d/1;video/x-raw,framerate=[1/1,120/1]", options.rate));
    setCaps(sink, sprintf("video/x-raw,format=I420,width=%d,height=%d", options.size.width, options.size.height));
    // Frames leave at their time, as a device sink would show them; the sink
    // keeps no frame of its own.
    g_object_set(sink, "sync", TRUE, "enable-last-sample", FALSE, "max-buffers", 2, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onNewSample;
    callbacks.new_preroll = onNewPreroll;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, output.get(), nullptr);

    if (!gst_element_link_many(queue, convert, scale, scaled, rate, rates, sink, nullptr))
        return Error("the pipeline's elements do not link");
    return {};
}

StreamEnd Stream::Parts::errorEnd(GstMessage* message) const
{
    GError* raw = nullptr;
    gchar* rawDebug = nullptr;
    gst_message_parse_error(message, &raw, &rawDebug);
    std::unique_ptr<GError, ErrorFree> error(raw);
    std::unique_ptr<gchar, GFree> debug(rawDebug);
    std::string text = sprintf("%s: %s", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                               error ? error->message : "unknown error");
    if (debug)
        text += sprintf(" (%s)", debug.get());
    return {1, withoutPassword(oneLine(text), uri)};
}

std::optional<StreamEnd> Stream::Parts::handle(GstMessage* message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
        return errorEnd(message);
    case GST_MESSAGE_EOS:
        return StreamEnd{1, "the stream ended"};
    case GST_MESSAGE_BUFFERING:
        // A stream that is not live waits while its buffer fills; a live one plays on.
        if (!live) {
            gint percent = 100;
            gst_message_parse_buffering(message, &percent);
            gst_element_set_state(pipeline.get(), percent < 100 ? GST_STATE_PAUSED : GST_STATE_PLAYING);
        }
        break;
    case GST_MESSAGE_CLOCK_LOST:
        gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        break;
    case GST_MESSAGE_LATENCY:
        gst_bin_recalculate_latency(GST_BIN(pipeline.get()));
        break;
    default:
        break;
    }
    return std::nullopt;
}

Stream::Stream(StreamOptions options, std::string uri, StreamTimes times, std::unique_ptr<FrameOutput> output)
    : parts_(std::make_unique<Parts>())
{
    Parts& p = *parts_;
    p.options = options;
    p.uri = std::move(uri);
    p.times = times;
    p.latencyMs = static_cast<guint>(options.latency.count());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    p.signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    p.output = std::move(output);
    p.buildError = p.build();
}

Stream::~Stream()
{
    if (parts_->pipeline)
        gst_element_set_state(parts_->pipeline.get(), GST_STATE_NULL);
    parts_->output->stop();
}

StreamEnd Stream::run()
{
    Parts& p = *parts_;
    if (p.buildError)
        return {1, p.buildError.message()};
    if (!p.signals.isValid())
        return {1, sprintf("signalfd: %s", errnoText(errno))};
    using Clock = FrameSchedule::Clock;
    const Clock::time_point start = Clock::now();
    const GstStateChangeReturn started = gst_element_set_state(p.pipeline.get(), GST_STATE_PLAYING);
    p.live = started == GST_STATE_CHANGE_NO_PREROLL;
    GPollFD busFd{};
    gst_bus_get_pollfd(p.bus.get(), &busFd);
    for (;;) {
        // The placeholders are the ticker's (placeholder_ticker.h), which goes
        // on while this thread waits inside GStreamer; this loop wakes for the
        // stall, the bus, a signal or a failed write.
        const std::optional<Clock::time_point> lastCamera = p.output->lastCameraFrame();
        const Clock::time_point stallAt = stallDeadline(lastCamera, start, p.times);
        if (Clock::now() >= stallAt)
            return {1, stallMessage(lastCamera.has_value(), p.times), !lastCamera};

        pollfd fds[] = {{p.signals.get(), POLLIN, 0}, {busFd.fd, POLLIN, 0}, {p.output->failureFd(), POLLIN, 0}};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(stallAt - Clock::now());
        const int timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
        if (::poll(fds, std::size(fds), timeout) < 0 && errno != EINTR)
            return {1, sprintf("poll: %s", errnoText(errno))};

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            [[maybe_unused]] const ssize_t n = ::read(p.signals.get(), &info, sizeof info);
            return {0, sprintf("stopped by %s", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM")};
        }
        if (fds[2].revents & POLLIN)
            return {1, p.output->failure().message()};
        while (GstMessage* raw = gst_bus_pop(p.bus.get())) {
            std::unique_ptr<GstMessage, MessageUnref> message(raw);
            if (std::optional<StreamEnd> end = p.handle(message.get()))
                return *end;
        }
        if (started == GST_STATE_CHANGE_FAILURE)
            return {1, "the pipeline did not start"};
    }
}

void Stream::stopWithin(std::chrono::milliseconds limit)
{
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false; // guarded by lock
    };
    auto state = std::make_shared<Done>();
    std::thread helper([state, p = parts_.get()] {
        gst_element_set_state(p->pipeline.get(), GST_STATE_NULL);
        std::lock_guard guard(state->lock);
        state->done = true;
        state->changed.notify_all();
    });
    std::unique_lock guard(state->lock);
    const bool done = state->changed.wait_for(guard, limit, [&] { return state->done; });
    guard.unlock();
    if (done)
        helper.join();
    else
        helper.detach(); // stuck inside GStreamer: the process ends without it
}

} // namespace kl
