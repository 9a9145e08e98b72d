#pragma once

#include <string_view>

// Who writes the device: the service's placeholder writer or one launcher,
// never both (each frame is one write(), but two writers would still mix
// pictures). Each launcher has a link to the service, a SOCK_SEQPACKET socket
// pair whose end it gets as descriptor linkFd, one word per message:
//
//   launcher -> service   want                 ready to write; it writes nothing until "go"
//   service  -> launcher  go                   the service's writer stood back: the device is the launcher's
//   launcher -> service   camera               its first camera frame was written
//   launcher -> service   done                 it writes no more, however long its end takes
//   launcher -> service   done first-frame     the same, having had no camera frame within its first-frame window
//
// The launcher's end of the link closing (it exited or was killed) counts as
// "done": the service has the device back before it has reaped the launcher.
namespace kl::deviceTurn {

inline constexpr int linkFd = 4;

inline constexpr std::string_view want = "want";
inline constexpr std::string_view go = "go";
inline constexpr std::string_view camera = "camera";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view doneFirstFrame = "done first-frame";

// The longest message either side sends.
inline constexpr size_t longestMessage = 32;

} // namespace kl::deviceTurn
