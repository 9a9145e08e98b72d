// Placeholders before the first camera frame and in the camera's gaps, and the
// stall's deadline, on a clock the test moves.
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
TEST(FrameSchedule, PlaceholdersUntilTheFirstFrameAndInGaps)
{
    const Clock::time_point t0{};
    FrameSchedule schedule(times, t0);
    struct Row {
        int at;                  // ms after the start
        std::optional<int> last; // the last camera frame, ms after the start
        bool placeholder;
        int wakeAt;
    };
    const Row rows[] = {
        {0, {}, true, 400},         // at once: nothing to show yet
        {399, {}, false, 400},      // early wake: nothing due
        {400, {}, true, 800},
        {1000, {}, true, 1400},     // late wake: due at once, the next from now
        {1200, {1100}, false, 2100}, // camera frames: none until a gap of 1 s
        {2100, {2050}, false, 3050},
        {3050, {2050}, true, 3450},  // the gap: at once, then every 400 ms
        {3450, {2050}, true, 3850},
        {3500, {3480}, false, 4480}, // frames again
        {4480, {3480}, true, 4880},
        {8479, {3480}, true, 8879},  // long past the stall: placeholders go on
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.at);
        std::optional<Clock::time_point> last;
        if (r.last)
            last = t0 + ms(*r.last);
        const FrameSchedule::Step step = schedule.at(t0 + ms(r.at), last);
        EXPECT_EQ(step.placeholder, r.placeholder);
        EXPECT_EQ(step.wakeAt, t0 + ms(r.wakeAt));
    }
}

// The stall after the last camera frame; the first-frame window after the
// start while none came; each with its own last line.
TEST(StallDeadline, FromTheLastFrameOrTheFirstFrameWindowFromTheStart)
{
    const Clock::time_point t0{};
    const Clock::time_point start = t0 + 700ms;
    StreamTimes longStart = times;
    longStart.firstFrame = 40000ms;
    struct Case {
        const char* name;
        StreamTimes times;
        std::optional<int> last; // ms after t0
        ms grace;
        int deadline; // ms after t0
    };
    const Case cases[] = {
        {"no frame yet", times, {}, 0ms, 700 + 20000},
        {"no frame yet, a longer window", longStart, {}, 0ms, 700 + 40000},
        {"frames, then quiet", times, 3480, 0ms, 3480 + 5000},
        {"frames, then quiet, a longer window", longStart, 3480, 0ms, 3480 + 5000},
        {"a watchdog's grace", longStart, {}, 2000ms, 700 + 40000 + 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Clock::time_point> last;
        if (c.last)
            last = t0 + ms(*c.last);
        EXPECT_EQ(stallDeadline(last, start, c.times, c.grace), t0 + ms(c.deadline));
    }
    EXPECT_EQ(stallMessage(true, longStart), "no frame from the camera for 5000 ms");
    EXPECT_EQ(stallMessage(false, longStart), "no first frame from the camera within 40000 ms");
}

} // namespace
} // namespace kl
