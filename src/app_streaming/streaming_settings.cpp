#include "streaming_settings.h"

#include "launcher_runs.h"

#include "app_loopback/device_turn.h"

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

std::vector<std::string> streamArgs(const StreamingSettings& settings, VideoSize size,
                                    std::chrono::milliseconds stallTimeout)
{
    return {"--size", size.text(),
            "--latency", std::to_string(settings.latency.count()),
            "--rate", std::to_string(untimedStreamRate(settings.cameraFrameRate)),
            "--stall", std::to_string(stallTimeout.count())};
}

std::vector<std::string> streamStartArgs(std::chrono::milliseconds firstFrameWindow, PlaceholderMessage message,
                                         bool link)
{
    std::vector<std::string> args{"--first-frame", std::to_string(firstFrameWindow.count()), "--message",
                                  messageArgument(message)};
    if (link)
        args.insert(args.end(), {"--link", std::to_string(deviceTurn::linkFd)});
    return args;
}

std::string streamInput(const StreamingSettings& settings)
{
    return pipelineSafeUri(settings.srcUri) + "\n";
}

} // namespace kl
