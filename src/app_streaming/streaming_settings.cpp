#include "streaming_settings.h"

namespace kl {

std::string_view String(StreamingManagerCommand command)
{
    switch (command) {
    case StreamingManagerCommand::Nop: return "Nop";
    case StreamingManagerCommand::Init: return "Init";
    case StreamingManagerCommand::Start: return "Start";
    case StreamingManagerCommand::Stop: return "Stop";
    case StreamingManagerCommand::ResetTimeout: return "ResetTimeout";
    case StreamingManagerCommand::Acquire: return "Acquire";
    case StreamingManagerCommand::Release: return "Release";
    case StreamingManagerCommand::Recount: return "Recount";
    case StreamingManagerCommand::UpdateSettings: break;
    }
    return "Unknown";
}

namespace {

// A byte that would let a device path end its argument or start new syntax.
bool unsafeInDevice(unsigned char c)
{
    return c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '\\';
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved, general and sub-delimiters of RFC 3986, without the single quote.
bool keptInUri(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~':                               // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@': // gen-delims
    case '!': case '$': case '&': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

} // namespace

bool StreamingSettings::IsValid() const
{
    if (srcUri.empty() || dstDev.empty())
        return false;
    for (const char c : dstDev)
        if (unsafeInDevice(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool StreamingSettings::Equals(const StreamingSettings& t) const
{
    return srcUri == t.srcUri && dstDev == t.dstDev && latency == t.latency && cameraFrameRate == t.cameraFrameRate;
}

std::vector<Field> StreamingSettings::fields() const
{
    return {{"srcUri", maskUriPassword(srcUri)}, {"dstDev", dstDev}};
}

std::string maskUriPassword(std::string_view uri)
{
    const size_t slashes = uri.find("://");
    if (slashes == std::string_view::npos)
        return std::string(uri);
    const size_t start = slashes + 3;
    const size_t authorityEnd = uri.find_first_of("/?#", start);
    // The user information ends at the authority's last '@'. Without one
    // there, a later '@' still ends it, so that a password holding a raw
    // '/', '?' or '#' is masked as well.
    size_t at = uri.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < start)
        at = uri.rfind('@');
    if (at == std::string_view::npos || at < start)
        return std::string(uri);
    const size_t colon = uri.find(':', start);
    if (colon == std::string_view::npos || colon > at)
        return std::string(uri); // a user name without a password
    std::string masked(uri.substr(0, colon + 1));
    masked += passwordMask;
    masked += uri.substr(at);
    return masked;
}

std::string pipelineSafeUri(std::string_view uri)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        const auto c = static_cast<unsigned char>(uri[i]);
        const bool encodedTriple = c == '%' && i + 2 < uri.size() && isHex(uri[i + 1]) && isHex(uri[i + 2]);
        if (keptInUri(c) || encodedTriple) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

int untimedStreamRate(int cameraFrameRate)
{
    return cameraFrameRate >= minFrameRate && cameraFrameRate <= maxFrameRate ? cameraFrameRate : defaultFrameRate;
}

std::vector<std::string> pipelineCmd(const StreamingSettings& settings, std::chrono::milliseconds stallTimeout)
{
    // 13 of these are the pipeline as it has always been. Ours beyond them:
    // "source::latency", the jitter buffer of the source that uridecodebin
    // creates. For rtsp:// that is rtspsrc, whose own 2000 ms made every frame
    // reach the application about 2 s late. A source without that property,
    // such as file://'s, plays as before: the launcher sets a child's property
    // when the child appears, and skips it when the child has none.
    // And "videorate" with a list of two rates before the sink: v4l2sink
    // refuses a stream without a frame rate (0/1, as from H.264 without timing
    // info or MJPEG without a=framerate), so the launcher failed in a loop on
    // such cameras. videorate takes the first structure that fits what comes
    // in: a stream's own rate within the range fits the second one and stays,
    // nothing dropped or repeated while its timestamps keep their pace; a
    // stream without one fits only the first and is paced to that rate.
    // videorate holds each frame until the next one comes, one frame of delay.
    // Its averaging mode holds nothing, but it drops frames of a steady stream
    // whenever timestamp jitter or the camera's clock drift make a few frames
    // come a little early, as often as every few seconds.
    // "identity drop-allocation=true" keeps v4l2sink's buffers away from
    // videoconvert: videorate, which lets the allocation query through when it
    // changes nothing, would hold and push again buffers of the device, which
    // v4l2sink then fails to queue ("Could not write to resource"). The sink
    // copies each frame into its own buffer instead.
    // "watchdog" ends the launcher with an error when no decoded frame has
    // come for stallTimeout, counted from the start too. A camera that goes
    // away does not always end rtspsrc: a stream that stops while its
    // connection stays, or a server that accepts and never answers, kept the
    // launcher waiting for good, and nothing restarted it when the camera came
    // back. After the error the supervisor starts the pipeline anew.
    const std::string rates = sprintf("video/x-raw,framerate=%d/1;video/x-raw,framerate=[%d/1,%d/1]",
                                      untimedStreamRate(settings.cameraFrameRate), minFrameRate, maxFrameRate);
    return {"-q",
            "uridecodebin",
            sprintf("uri=%s", pipelineSafeUri(settings.srcUri)),
            sprintf("source::latency=%d", settings.latency.count()),
            "use-buffering=true",
            "!",
            "watchdog",
            sprintf("timeout=%d", stallTimeout.count()),
            "!",
            "queue",
            "!",
            "videoconvert",
            "!",
            "video/x-raw",
            "!",
            "videorate",
            "!",
            "identity",
            "drop-allocation=true",
            "!",
            rates,
            "!",
            "v4l2sink",
            sprintf("device=%s", settings.dstDev)};
}

} // namespace kl
