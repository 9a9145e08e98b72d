#pragma once

#include "app_loopback/placeholder.h"
#include "core/error.h"
#include "core/video_size.h"

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace kl {

// What kinolink-stream is told on its command line.
struct StreamOptions {
    VideoSize size;                       // --size: the device's frame size
    std::chrono::milliseconds latency{};  // --latency: the source's jitter buffer
    int rate = 0;                         // --rate: the frame rate of a stream that carries none
    std::chrono::milliseconds stall{};    // --stall: no camera frame for this long ends the stream
    // --first-frame: no camera frame at all this long after the stream's
    // start ends it; --stall's value when not given.
    std::chrono::milliseconds firstFrame{};
    int fd = 3;                           // --fd: the inherited descriptor of the loopback device
    int link = -1;                        // --link: the service's link (app_loopback/device_turn.h); -1: none
    PlaceholderMessage message = PlaceholderMessage::Connecting; // --message
    bool help = false;                    // --help: print the usage and do nothing else
};

inline constexpr std::string_view streamUsage =
    "usage: kinolink-stream --size WxH --latency MS --rate N --stall MS [--first-frame MS] [--fd N] [--link N]\n"
    "                       [--message connecting|unreachable]\n"
    "Reads the stream address from standard input and writes its frames, I420 at WxH,\n"
    "one write() each, to descriptor N (default 3). No camera frame for --stall MS ends it,\n"
    "none at all for --first-frame MS (default: --stall's) after its start too. With --link,\n"
    "it writes only once the service on that descriptor gave it the device, and tells it\n"
    "when it writes no more.\n";

// The options from the arguments after the program's name; an error names
// the argument that is wrong or missing.
Error parseStreamOptions(std::span<const std::string_view> args, StreamOptions& options);

// The longest stream address read from standard input.
inline constexpr size_t maxStreamUriBytes = 64 * 1024;

// The stream address from `fd`, read to its end: one line, its newline
// optional. An error when it cannot be read, is empty, longer than
// maxStreamUriBytes or not an absolute URI. The error never holds the address.
Error readStreamUri(int fd, std::string& uri);

// A URI's shape: a scheme, a colon and more, no white space or control bytes.
bool looksLikeUri(std::string_view text);

} // namespace kl
