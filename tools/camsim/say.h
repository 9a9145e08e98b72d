#pragma once

// The simulator's own lines on standard output: the local time (to match the
// service's log lines), "camsim:", the message.

namespace kl::camsim {

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

} // namespace kl::camsim
