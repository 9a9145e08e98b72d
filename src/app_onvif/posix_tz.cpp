// Compiled as C++17: date/ptz.h of this date release names hh_mm_ss in a way
// that is ambiguous with std::chrono::hh_mm_ss of C++20.
#include "camera_clock.h"

#include <date/ptz.h>

#include <algorithm>

namespace kl::onvif {

bool posixLocalToUtc(std::string_view tz, int64_t localSeconds, int64_t& utcSeconds)
{
    using namespace std::chrono;
    try {
        const Posix::time_zone zone{tz};
        // The zone's rules are computed for years the calendar type holds;
        // beyond them the offset of the nearest such year applies.
        constexpr int64_t first = -62135596800;  // 0001-01-01
        constexpr int64_t last = 253402300799;   // 9999-12-31T23:59:59
        const date::local_seconds lookup{seconds(std::clamp(localSeconds, first, last))};
        const date::local_info info = zone.get_info(lookup);
        // A local time in a gap or an overlap takes the offset in force before it.
        utcSeconds = localSeconds - info.first.offset.count();
        return true;
    } catch (...) {
        return false;
    }
}

bool posixUtcToLocal(std::string_view tz, int64_t utcSeconds, int64_t& localSeconds)
{
    try {
        const Posix::time_zone zone{tz};
        localSeconds = zone.to_local(date::sys_seconds{std::chrono::seconds(utcSeconds)}).time_since_epoch().count();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kl::onvif
