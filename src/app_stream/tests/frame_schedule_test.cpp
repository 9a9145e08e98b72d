// Placeholders before the first camera frame and in the camera's gaps, and the
// stall that ends the stream, on a clock the test moves.
#include "app_stream/frame_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;
using Clock = FrameSchedule::Clock;
using ms = std::chrono::milliseconds;

const StreamTimes times{400ms, 1000ms, 5000ms};

// One story on the test's clock: at each row's time the main loop wakes,
// having seen the camera frame of that row's column last.
TEST(FrameSchedule, PlaceholdersUntilTheFirstFrameAndInGapsThenTheStall)
{
    const Clock::time_point t0{};
    FrameSchedule schedule(times, t0);
    struct Row {
        int at;                  // ms after the start
        std::optional<int> last; // the last camera frame, ms after the start
        bool placeholder, stalled;
        int wakeAt;
    };
    const Row rows[] = {
        {0, {}, true, false, 400},        // at once: nothing to show yet
        {399, {}, false, false, 400},     // early wake: nothing due
        {400, {}, true, false, 800},
        {1000, {}, true, false, 1400},    // late wake: due at once, the next from now
        {1200, {1100}, false, false, 2100}, // camera frames: none until a gap of 1 s
        {2100, {2050}, false, false, 3050},
        {3050, {2050}, true, false, 3450},  // the gap: at once, then every 400 ms
        {3450, {2050}, true, false, 3850},
        {3500, {3480}, false, false, 4480}, // frames again
        {4480, {3480}, true, false, 4880},
        {8479, {3480}, true, false, 8480},  // the stall deadline comes before the next placeholder
        {8480, {3480}, false, true, 8480},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.at);
        std::optional<Clock::time_point> last;
        if (r.last)
            last = t0 + ms(*r.last);
        const FrameSchedule::Step step = schedule.at(t0 + ms(r.at), last);
        EXPECT_EQ(step.placeholder, r.placeholder);
        EXPECT_EQ(step.stalled, r.stalled);
        EXPECT_EQ(step.wakeAt, t0 + ms(r.wakeAt));
    }
}

TEST(FrameSchedule, TheStallCountsFromTheStartWhenNoFrameCame)
{
    const Clock::time_point t0{};
    FrameSchedule schedule(times, t0);
    for (int at = 0; at < 5000; at += 400)
        EXPECT_FALSE(schedule.at(t0 + ms(at), std::nullopt).stalled) << at;
    EXPECT_TRUE(schedule.at(t0 + 5000ms, std::nullopt).stalled);
}

} // namespace
} // namespace kl
