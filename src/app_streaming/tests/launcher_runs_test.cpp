#include "app_streaming/launcher_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;

struct End {
    bool requested;
    std::chrono::seconds ranFor;
    RunReport report = {};
};
constexpr RunReport noFirstFrame{false, true};
constexpr RunReport hadCamera{true, false};

// Two runs in a row that ended by themselves before they could have streamed,
// or without a first camera frame, mean that the camera does not answer; a
// healthy run, an end the service asked for, or a reset start over.
TEST(LauncherRuns, TwoQuickFailuresInARowMeanTheCameraDoesNotAnswer)
{
    struct Case {
        const char* name;
        std::vector<End> ends;
        PlaceholderMessage want;
    };
    using enum PlaceholderMessage;
    const Case cases[] = {
        {"no run yet", {}, Connecting},
        {"one refused connection", {{false, 1s}}, Connecting},
        {"two refused connections", {{false, 1s}, {false, 1s}}, CameraNotResponding},
        {"two stalls", {{false, 21s}, {false, 22s}}, CameraNotResponding},
        {"two long waits for a first frame", {{false, 41s, noFirstFrame}, {false, 81s, noFirstFrame}},
         CameraNotResponding},
        {"failures, then a run that streamed", {{false, 1s}, {false, 1s}, {false, 300s}}, Connecting},
        {"a run that streamed, then one failure", {{false, 300s}, {false, 1s}}, Connecting},
        {"failures, then a restart the service asked for", {{false, 1s}, {false, 1s}, {true, 1s}}, Connecting},
        {"ends the service asked for", {{true, 1s}, {true, 1s}}, Connecting},
    };
    for (const Case& c : cases) {
        LauncherRuns runs(30s);
        for (const End& e : c.ends)
            runs.ended(e.requested, e.ranFor, e.report);
        EXPECT_EQ(runs.message(), c.want) << c.name;
    }
    LauncherRuns runs(30s);
    runs.ended(false, 1s);
    runs.ended(false, 1s);
    runs.reset();
    EXPECT_EQ(runs.message(), Connecting) << "a stopped stream starts over";
    EXPECT_STREQ(messageArgument(Connecting), "connecting");
    EXPECT_STREQ(messageArgument(CameraNotResponding), "unreachable");
}

// A run that waited its whole window for a first camera frame is followed by
// one that waits twice as long, up to the bound; a run that had camera
// frames, or the stream's stop, starts over; other ends leave it.
TEST(LauncherRuns, TheFirstFrameWindowGrowsAfterEachRunWithoutAFirstFrame)
{
    struct Case {
        const char* name;
        std::vector<End> ends;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {"no run yet", {}, 20s},
        {"one without a first frame", {{false, 21s, noFirstFrame}}, 40s},
        {"two", {{false, 21s, noFirstFrame}, {false, 41s, noFirstFrame}}, 80s},
        {"three: the bound", {{false, 21s, noFirstFrame}, {false, 41s, noFirstFrame}, {false, 81s, noFirstFrame}},
         120s},
        {"four: the bound stays",
         {{false, 21s, noFirstFrame}, {false, 41s, noFirstFrame}, {false, 81s, noFirstFrame},
          {false, 121s, noFirstFrame}},
         120s},
        {"then a run with camera frames", {{false, 21s, noFirstFrame}, {false, 41s, noFirstFrame}, {false, 95s, hadCamera}},
         20s},
        {"camera frames, then a stall", {{false, 300s, hadCamera}}, 20s},
        {"a refused connection leaves it", {{false, 21s, noFirstFrame}, {false, 1s}}, 40s},
        {"a restart the service asked for leaves it", {{false, 21s, noFirstFrame}, {true, 5s}}, 40s},
        {"a launcher without a link (no report) leaves it", {{false, 25s}, {false, 25s}}, 20s},
    };
    for (const Case& c : cases) {
        LauncherRuns runs(30s);
        for (const End& e : c.ends)
            runs.ended(e.requested, e.ranFor, e.report);
        EXPECT_EQ(runs.firstFrameWindow(), c.want) << c.name;
    }
    LauncherRuns runs(30s);
    runs.ended(false, 21s, noFirstFrame);
    runs.ended(false, 41s, noFirstFrame);
    runs.reset();
    EXPECT_EQ(runs.firstFrameWindow(), 20s) << "a stopped stream starts over";
    EXPECT_EQ(LauncherRuns(30s, 1s, 3s).firstFrameWindow(), 1s) << "the windows are the caller's";
}

} // namespace
} // namespace kl
