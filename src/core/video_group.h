#pragma once

namespace kl {

// The group that reads and writes the loopback device: the launcher runs in
// it, and the service gives the device to it where udev did not.
inline constexpr const char* videoGroup = "video";

} // namespace kl
