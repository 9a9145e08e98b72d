#pragma once

// The camera's clock: its reported date and time, POSIX TZ strings, the clock
// offset and the WS-Security Created text that follows the camera's clock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kl::onvif {

// A date and time as the camera reports it, each field as sent.
struct CameraDateTime {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds since 1970-01-01T00:00:00 of the fields taken as one civil time
// without a zone; fields out of their range carry over (month 13 is January
// of the next year).
int64_t civilSeconds(const CameraDateTime& t);

// The UTC seconds of a local time in the POSIX TZ zone `tz` ("CST-8",
// "EST5EDT,M3.2.0,M11.1.0"); false when `tz` cannot be parsed.
bool posixLocalToUtc(std::string_view tz, int64_t localSeconds, int64_t& utcSeconds);
// The other way, for the fake camera's clock.
bool posixUtcToLocal(std::string_view tz, int64_t utcSeconds, int64_t& localSeconds);

// The camera's time minus the local clock reading, limited to what
// nanoseconds can hold.
std::chrono::nanoseconds clockOffset(int64_t cameraSeconds, std::chrono::system_clock::time_point reading);

// `now` + `offset` in UTC as YYYY-MM-DDThh:mm:ss[.fraction]Z, the fraction
// only when not zero and without trailing zeros.
std::string formatCreated(std::chrono::system_clock::time_point now, std::chrono::nanoseconds offset);

} // namespace kl::onvif
