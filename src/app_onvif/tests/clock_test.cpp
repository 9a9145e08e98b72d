#include "app_onvif/camera_clock.h"

#include <gtest/gtest.h>

namespace kl::onvif {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-01T12:00:00Z
const system_clock::time_point march1 = system_clock::time_point(1709294400s);

TEST(Created, FormAndFraction)
{
    const std::tuple<system_clock::time_point, nanoseconds, std::string> cases[] = {
        {march1, 0ns, "2024-03-01T12:00:00Z"},
        {march1 + 500ms, 0ns, "2024-03-01T12:00:00.5Z"},
        {march1, 1ns, "2024-03-01T12:00:00.000000001Z"},
        {march1 + 120ms, 0ns, "2024-03-01T12:00:00.12Z"},
        {march1, -1h, "2024-03-01T11:00:00Z"},
        {march1, -12h - 1ns, "2024-02-29T23:59:59.999999999Z"},
        {march1 + 900ms, 300ms, "2024-03-01T12:00:01.2Z"},
        {system_clock::time_point(0s), -1s, "1969-12-31T23:59:59Z"},
        // The largest offset nanoseconds hold.
        {march1, nanoseconds::max(), "2316-06-11T11:47:16.854775807Z"},
        {march1, nanoseconds::min(), "1731-11-21T12:12:43.145224192Z"},
    };
    for (const auto& [now, offset, text] : cases)
        EXPECT_EQ(formatCreated(now, offset), text);
}

TEST(Created, CarriesIntoTheNextYear)
{
    const system_clock::time_point lastTenth = system_clock::time_point(1704067199s) + 900ms; // 2023-12-31T23:59:59.9Z
    EXPECT_EQ(formatCreated(lastTenth, 200ms), "2024-01-01T00:00:00.1Z");
}

TEST(CivilSeconds, FieldsCarryOver)
{
    const std::pair<CameraDateTime, int64_t> cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2024, 2, 29, 12, 0, 0}, 1709208000},
        {{2024, 13, 1, 0, 0, 0}, 1735689600},  // 2025-01-01
        {{2024, 0, 1, 0, 0, 0}, 1701388800},   // 2023-12-01
        {{2024, 3, 0, 0, 0, 0}, 1709164800},   // 2024-02-29
        {{2024, 1, 1, 0, 0, 60}, 1704067260},  // one minute in
        {{0, 0, 0, 0, 0, 0}, -62169984000},    // -0001-11-30: what a date of zeros means
    };
    for (const auto& [t, seconds] : cases)
        EXPECT_EQ(civilSeconds(t), seconds) << t.year << "-" << t.month << "-" << t.day;
}

TEST(PosixZone, LocalToUtc)
{
    const int64_t julyNoon = 1719835200;   // 2024-07-01T12:00:00 as local
    const int64_t januaryNoon = 1704110400; // 2024-01-01T12:00:00 as local
    const std::tuple<std::string, int64_t, int64_t> cases[] = {
        {"CST-8", julyNoon, julyNoon - 8 * 3600},
        {"MSK-3", julyNoon, julyNoon - 3 * 3600},
        {"UTC0", julyNoon, julyNoon},
        {"GMT+08", julyNoon, julyNoon + 8 * 3600},
        {"<+0530>-5:30", julyNoon, julyNoon - 5 * 3600 - 1800},
        {"EST5EDT,M3.2.0,M11.1.0", julyNoon, julyNoon + 4 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", januaryNoon, januaryNoon + 5 * 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", julyNoon, julyNoon - 2 * 3600},
        // 02:30 on the spring-forward day does not exist, 01:30 on the fall-back day twice: the earlier offset.
        {"EST5EDT,M3.2.0,M11.1.0", 1710037800, 1710037800 + 5 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", 1730597400, 1730597400 + 4 * 3600},
    };
    for (const auto& [tz, local, utc] : cases) {
        int64_t out = 0;
        ASSERT_TRUE(posixLocalToUtc(tz, local, out)) << tz;
        EXPECT_EQ(out, utc) << tz;
    }
    for (const char* bad : {"", "Europe/Moscow", "garbage", "CST", "EST5EDT,M3.2.0", "UTC0,"}) {
        int64_t out = 42;
        EXPECT_FALSE(posixLocalToUtc(bad, julyNoon, out)) << bad;
    }
}

TEST(ClockOffset, CameraTimeMinusReading)
{
    const system_clock::time_point reading = system_clock::time_point(1000s + 250ms);
    EXPECT_EQ(clockOffset(4600, reading), 3599750ms);
    EXPECT_EQ(clockOffset(1000, reading), -250ms);
    EXPECT_EQ(clockOffset(int64_t{1} << 40, reading), nanoseconds::max());
    EXPECT_EQ(clockOffset(-(int64_t{1} << 40), reading), nanoseconds::min());
}

} // namespace
} // namespace kl::onvif
