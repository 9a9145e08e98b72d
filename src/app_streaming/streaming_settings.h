#pragma once

#include "app_loopback/placeholder.h"
#include "core/format.h"
#include "core/uri_password.h" // maskUriPassword, passwordMask
#include "core/video_size.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// The commands of the streaming manager's queue.
enum class StreamingManagerCommand : int {
    Nop = 0,
    Init = 1,
    UpdateSettings = 2,
    Start = 3,
    Stop = 4,
    ResetTimeout = 5,
    Acquire = 6,
    Release = 7,
    Recount = 8,
};

// The command's name; "Unknown" for UpdateSettings and for values outside the enumeration.
std::string_view String(StreamingManagerCommand command);

// A stream's source address, loopback device, jitter buffer and frame rate.
struct StreamingSettings {
    std::string srcUri;
    std::string dstDev;
    std::chrono::milliseconds latency{200}; // the source's jitter buffer; StreamLatency's default
    int cameraFrameRate = 0; // the frame rate the camera announces for the stream; 0: none

    // Source and device set, and a plain device path (no quote, backslash,
    // white space or control byte), as the settings have always required.
    bool IsValid() const;
    // All fields equal, the texts byte for byte.
    bool Equals(const StreamingSettings& t) const;
    // For "%v" and "%+v": the source and the device, as the log lines have
    // always shown them; a password in the source's user information is masked.
    std::vector<Field> fields() const;
};

// `uri` with every byte percent-encoded that RFC 3986 does not allow in a
// URI, and also the quotes and the backslash. Valid percent-encodings are
// kept, so a valid URI keeps its meaning.
std::string pipelineSafeUri(std::string_view uri);

// The stream program: decodes the camera's stream into the device's
// descriptor, which it inherits as its descriptor 3.
inline constexpr std::string_view streamProgram = "/usr/libexec/kinolink/kinolink-stream";

// The frame rates the device takes a stream at: the stream's own, when it
// carries one in this range; otherwise the one given to it.
inline constexpr int minFrameRate = 1;
inline constexpr int maxFrameRate = 120;
// The rate given to a stream without one when the camera announces none:
// the PAL rate that cameras sold here come set to.
inline constexpr int defaultFrameRate = 25;

// The rate given to a stream that carries none: the camera's announced rate
// when in range, else defaultFrameRate.
int untimedStreamRate(int cameraFrameRate);

// How long the stream program waits for a camera frame, at its start and
// between frames, before it ends with an error. Longer than rtspsrc's
// fallback from UDP to TCP (5 s) plus a key frame interval of several
// seconds, as cameras may be set to; as long as rtspsrc waits for a server's
// answer by default. A shorter gap passes without a restart: the stream goes
// on by itself.
inline constexpr std::chrono::milliseconds streamStallTimeout{20000};

// The stream program's arguments: all but the stream's address, which holds
// the camera's password and goes on its standard input (streamInput).
std::vector<std::string> streamArgs(const StreamingSettings& settings, VideoSize size,
                                    std::chrono::milliseconds stallTimeout = streamStallTimeout);

// The stream program's arguments that vary from one start to the next, put
// after streamArgs: its first-frame window and its placeholder's text from
// the runs before it, and the descriptor of its link to the service
// (app_loopback/device_turn.h) when it has one.
std::vector<std::string> streamStartArgs(std::chrono::milliseconds firstFrameWindow, PlaceholderMessage message,
                                         bool link);

// The stream program's standard input: the address, made a valid URI, on one line.
std::string streamInput(const StreamingSettings& settings);

} // namespace kl
