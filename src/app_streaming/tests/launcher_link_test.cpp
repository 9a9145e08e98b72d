// The service's end of a launcher's link: the placeholder writer keeps the
// device until the launcher asks, stands back until it gives the device
// back, and takes over at once then, while the launcher's process still
// runs; what the launcher said of its run comes back at the end.
#include "app_streaming/launcher_link.h"

#include "app_loopback/device_turn.h"
#include "app_loopback/placeholder_writer.h"
#include "app_streaming/tests/device_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::DeviceReader;

const VideoSize frameSize{160, 120};
// The writer's period: a few frames come in well under the waits' bounds.
constexpr auto period = 20ms;

// The launcher's side, played by the test.
void say(const UniqueFD& launcher, std::string_view word)
{
    ASSERT_EQ(::send(launcher.get(), word.data(), word.size(), MSG_NOSIGNAL), static_cast<ssize_t>(word.size()));
}
std::string answer(const UniqueFD& launcher)
{
    pollfd p{launcher.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1)
        return "(none)";
    char word[deviceTurn::longestMessage];
    const ssize_t n = ::recv(launcher.get(), word, sizeof word, 0);
    return n > 0 ? std::string(word, static_cast<size_t>(n)) : "(end)";
}

TEST(LauncherLink, TheWriterHoldsTheDeviceOutsideTheLaunchersTurnAndTakesItBackAtItsLastWord)
{
    enum class End { Done, DoneFirstFrame, LinkClosed };
    struct Case {
        const char* name;
        std::vector<std::string_view> before; // said while it writes, before its end
        End end;
        RunReport report;
    };
    const Case cases[] = {
        {"a run with camera frames", {deviceTurn::camera}, End::Done, {true, false}},
        {"no first frame within the window", {}, End::DoneFirstFrame, {false, true}},
        {"killed while it writes: its end closes", {deviceTurn::camera}, End::LinkClosed, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceReader reader(frameSize);
        PlaceholderWriter writer(reader.device(), period);
        writer.setWanted(true);
        std::unique_ptr<LauncherLink> link;
        UniqueFD launcher;
        ASSERT_FALSE(LauncherLink::open(&writer, link, launcher));

        // Started, but it has not asked yet: however long its start takes, the service writes.
        ASSERT_TRUE(reader.waitForFrames(0, 3));
        say(launcher, deviceTurn::want);
        ASSERT_EQ(answer(launcher), deviceTurn::go);
        // Whatever the writer wrote came before the answer.
        const size_t given = reader.mark();
        EXPECT_FALSE(reader.waitForFrames(given, 1, 10 * period)) << "the service wrote in the launcher's turn";
        for (std::string_view word : c.before)
            say(launcher, word);

        // It gives the device up; its process is still there (its end of the link open).
        if (c.end == End::LinkClosed)
            launcher.reset();
        else
            say(launcher, c.end == End::Done ? deviceTurn::done : deviceTurn::doneFirstFrame);
        EXPECT_TRUE(reader.waitForFrames(given, 3)) << "the service did not take the device back";

        const RunReport report = link->finish();
        EXPECT_EQ(report.camera, c.report.camera);
        EXPECT_EQ(report.firstFrameMissed, c.report.firstFrameMissed);
    }
}

// A launcher that ends before it asks (bad arguments, a start that failed)
// never had the device: the writer just goes on, and the report is empty.
TEST(LauncherLink, ALauncherThatNeverAskedLeavesTheWriterAlone)
{
    DeviceReader reader(frameSize);
    PlaceholderWriter writer(reader.device(), period);
    writer.setWanted(true);
    std::unique_ptr<LauncherLink> link;
    UniqueFD launcher;
    ASSERT_FALSE(LauncherLink::open(&writer, link, launcher));
    launcher.reset();
    const RunReport report = link->finish();
    EXPECT_FALSE(report.camera);
    EXPECT_FALSE(report.firstFrameMissed);
    const size_t after = reader.mark();
    EXPECT_TRUE(reader.waitForFrames(after, 3));
}

// Without a placeholder writer (nothing else writes the device) the launcher
// gets the device at once; words after its last one count for nothing.
TEST(LauncherLink, WithoutAWriterTheLauncherIsGivenTheDeviceAtOnce)
{
    std::unique_ptr<LauncherLink> link;
    UniqueFD launcher;
    ASSERT_FALSE(LauncherLink::open(nullptr, link, launcher));
    say(launcher, deviceTurn::want);
    EXPECT_EQ(answer(launcher), deviceTurn::go);
    say(launcher, deviceTurn::done);
    say(launcher, deviceTurn::camera);
    say(launcher, deviceTurn::doneFirstFrame);
    // finish() right away: the words already sent are still read.
    const RunReport report = link->finish();
    EXPECT_FALSE(report.camera) << "said after its last word";
    EXPECT_FALSE(report.firstFrameMissed);
}

} // namespace
} // namespace kl
