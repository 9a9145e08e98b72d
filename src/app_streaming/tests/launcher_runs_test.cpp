#include "app_streaming/launcher_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;

// Two runs in a row that ended by themselves before they could have streamed
// mean that the camera does not answer; a healthy run, an end the service
// asked for, or a reset start over.
TEST(LauncherRuns, TwoQuickFailuresInARowMeanTheCameraDoesNotAnswer)
{
    struct End {
        bool requested;
        std::chrono::seconds ranFor;
    };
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
        {"failures, then a run that streamed", {{false, 1s}, {false, 1s}, {false, 300s}}, Connecting},
        {"a run that streamed, then one failure", {{false, 300s}, {false, 1s}}, Connecting},
        {"failures, then a restart the service asked for", {{false, 1s}, {false, 1s}, {true, 1s}}, Connecting},
        {"ends the service asked for", {{true, 1s}, {true, 1s}}, Connecting},
    };
    for (const Case& c : cases) {
        LauncherRuns runs(30s);
        for (const End& e : c.ends)
            runs.ended(e.requested, e.ranFor);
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

} // namespace
} // namespace kl
