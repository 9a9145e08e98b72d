/*
 * Converts between calendar fields and seconds since 1970 with integer arithmetic alone, without
 * the C library's time zone state. civilSeconds() turns the camera's fields into seconds,
 * clockOffset() subtracts a local clock reading from such a value, and formatCreated() adds that
 * offset to a later reading and prints it as UTC. Divisions that may see negative values round
 * down, so times before 1970 and negative offsets split correctly.
 */
#include "camera_clock.h"

#include <cstdio>
#include <limits>

namespace kl::onvif {

namespace {

constexpr int64_t nanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity where C++ rounds toward zero: -1 / 86400 gives -1, the day
// before the epoch, not 0.
int64_t floorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floorMod(int64_t a, int64_t b)
{
    const int64_t r = a % b;
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day;
};

Civil civilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365; the last term keeps day 146096, the final
    // one of a 400-year era, in year 399 instead of 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

} // namespace

int64_t civilSeconds(const CameraDateTime& t)
{
    // Zero-based months let floorDiv carry years both ways: month 13 becomes January of the next
    // year, month 0 December of the year before.
    const int64_t month0 = t.month - 1;
    const int64_t year = t.year + floorDiv(month0, 12);
    const int64_t month = month0 - floorDiv(month0, 12) * 12 + 1;
    // Days are added to the first of the month, so a day beyond its end runs on into the next.
    const int64_t days = daysFromCivil(year, month, 1) + (t.day - 1);
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

std::chrono::nanoseconds clockOffset(int64_t cameraSeconds, std::chrono::system_clock::time_point reading)
{
    const int64_t readingNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(reading.time_since_epoch()).count();
    const int64_t seconds = cameraSeconds - floorDiv(readingNanos, nanosPerSecond);
    // Zero or negative, as the reading's fraction is subtracted: camera 100 s and reading 99.25 s
    // give 1 s - 0.25 s = 0.75 s.
    const int64_t nanos = -floorMod(readingNanos, nanosPerSecond);
    // One second below the maximum leaves room for `nanos`, so the product and sum cannot
    // overflow.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / nanosPerSecond - 1;
    if (seconds > limit)
        return std::chrono::nanoseconds::max();
    if (seconds < -limit)
        return std::chrono::nanoseconds::min();
    return std::chrono::nanoseconds(seconds * nanosPerSecond + nanos);
}

std::string formatCreated(std::chrono::system_clock::time_point now, std::chrono::nanoseconds offset)
{
    const int64_t nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t off = offset.count();
    // Seconds and nanoseconds apart, so that no sum leaves int64.
    int64_t seconds = floorDiv(nowNanos, nanosPerSecond) + floorDiv(off, nanosPerSecond);
    int64_t nanos = floorMod(nowNanos, nanosPerSecond) + floorMod(off, nanosPerSecond);
    // Both remainders are below one second, so one carry is enough: 10.5 s with offset -0.25 s
    // gives 9 s + 1.25 s, then 10.25 s.
    if (nanos >= nanosPerSecond) {
        nanos -= nanosPerSecond;
        ++seconds;
    }
    const int64_t days = floorDiv(seconds, 86400);
    const int64_t secondOfDay = seconds - days * 86400;
    const Civil date = civilFromDays(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
    std::string out = text;
    if (nanos != 0) {
        std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
        std::string fraction = text;
        // Stops before the point, since a nonzero `nanos` has a nonzero digit: .250000000 becomes
        // .25.
        while (fraction.back() == '0')
            fraction.pop_back();
        out += fraction;
    }
    return out + "Z";
}

} // namespace kl::onvif
