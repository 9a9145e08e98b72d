#include "stream_options.h"

#include "core/format.h"
#include "core/uri_password.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <unistd.h>

namespace kl {

namespace {

std::optional<int> integer(std::string_view text, int min, int max)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

Error parseStreamOptions(std::span<const std::string_view> args, StreamOptions& options)
{
    bool haveSize = false, haveLatency = false, haveRate = false, haveStall = false, haveFirstFrame = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> value;
        if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--help") {
            options.help = true;
            continue;
        }
        const bool known = name == "--size" || name == "--latency" || name == "--rate" || name == "--stall"
                           || name == "--first-frame" || name == "--fd" || name == "--link" || name == "--message";
        if (!known)
            return errorf("unknown argument %q", maskUriPassword(args[i]));
        if (!value) {
            if (i + 1 == args.size())
                return errorf("%s needs a value", name);
            value = args[++i];
        }
        const auto bad = [&](std::string_view what) {
            return errorf("%s %q: %s", name, maskUriPassword(*value), what);
        };
        if (name == "--size") {
            const std::optional<VideoSize> size = parseVideoSize(*value);
            if (!size)
                return bad("not a frame size browsers take (such as 1280x720)");
            options.size = *size;
            haveSize = true;
        } else if (name == "--latency") {
            const std::optional<int> ms = integer(*value, 0, 60000);
            if (!ms)
                return bad("not a number of milliseconds from 0 to 60000");
            options.latency = std::chrono::milliseconds(*ms);
            haveLatency = true;
        } else if (name == "--rate") {
            const std::optional<int> rate = integer(*value, 1, 120);
            if (!rate)
                return bad("not a frame rate from 1 to 120");
            options.rate = *rate;
            haveRate = true;
        } else if (name == "--stall" || name == "--first-frame") {
            const std::optional<int> ms = integer(*value, 1, 3600000);
            if (!ms)
                return bad("not a number of milliseconds from 1 to 3600000");
            (name == "--stall" ? options.stall : options.firstFrame) = std::chrono::milliseconds(*ms);
            (name == "--stall" ? haveStall : haveFirstFrame) = true;
        } else if (name == "--fd" || name == "--link") {
            const std::optional<int> fd = integer(*value, 0, 1 << 20);
            if (!fd)
                return bad("not a descriptor number");
            (name == "--fd" ? options.fd : options.link) = *fd;
        } else if (*value == "connecting") {
            options.message = PlaceholderMessage::Connecting;
        } else if (*value == "unreachable") {
            options.message = PlaceholderMessage::CameraNotResponding;
        } else {
            return bad("not connecting or unreachable");
        }
    }
    if (options.help)
        return {};
    for (const auto& [have, name] : {std::pair{haveSize, "--size"}, {haveLatency, "--latency"},
                                     {haveRate, "--rate"}, {haveStall, "--stall"}})
        if (!have)
            return errorf("%s is missing", name);
    if (options.fd <= 2)
        return errorf("--fd %d: the standard descriptors are not the device", options.fd);
    if (options.link >= 0 && options.link <= 2)
        return errorf("--link %d: the standard descriptors are not the service's link", options.link);
    if (options.link == options.fd)
        return errorf("--link %d: the device's descriptor is not the service's link", options.link);
    if (!haveFirstFrame)
        options.firstFrame = options.stall;
    return {};
}

bool looksLikeUri(std::string_view text)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0]))
        return false;
    for (const char c : text.substr(0, colon))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

Error readStreamUri(int fd, std::string& uri)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errorf("read the stream address from standard input: %s", errnoText(errno));
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > maxStreamUriBytes + 2)
            break;
    }
    if (text.ends_with('\n'))
        text.pop_back();
    if (text.ends_with('\r'))
        text.pop_back();
    if (text.empty())
        return Error("no stream address on standard input");
    if (text.size() > maxStreamUriBytes)
        return errorf("the stream address on standard input is longer than %d bytes", maxStreamUriBytes);
    if (!looksLikeUri(text))
        return Error("the text on standard input is not a stream address (one line: scheme://...)");
    uri = std::move(text);
    return {};
}

} // namespace kl
