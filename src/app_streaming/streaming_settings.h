#pragma once

#include "core/format.h"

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
};

// The command's name; "Unknown" for UpdateSettings and for values outside the enumeration.
std::string_view String(StreamingManagerCommand command);

// A pipeline's source address, loopback device and jitter buffer.
struct StreamingSettings {
    std::string srcUri;
    std::string dstDev;
    std::chrono::milliseconds latency{200}; // the source's jitter buffer; StreamLatency's default

    // Source and device set, and a device path that cannot alter the
    // pipeline description (no quote, backslash, white space or control byte).
    bool IsValid() const;
    // All fields equal, the texts byte for byte.
    bool Equals(const StreamingSettings& t) const;
    // For "%v" and "%+v": the source and the device, as the log lines have
    // always shown them; a password in the source's user information is masked.
    std::vector<Field> fields() const;
};

// What replaces a password in printed addresses.
inline constexpr std::string_view passwordMask = "***";

// `uri` with the password of its user information replaced by passwordMask.
std::string maskUriPassword(std::string_view uri);

// `uri` with every byte percent-encoded that RFC 3986 does not allow in a
// URI, and also the quotes and the backslash, which the launcher's parser
// reads as syntax. Valid percent-encodings are kept, so a valid URI keeps its
// meaning.
std::string pipelineSafeUri(std::string_view uri);

// The launcher of the pipeline.
inline constexpr std::string_view pipelineLauncher = "/usr/bin/gst-launch-1.0";

// The launcher's 14 arguments after argument zero.
std::vector<std::string> pipelineCmd(const StreamingSettings& settings);

} // namespace kl
