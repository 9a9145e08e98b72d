#include "app_streaming/streaming_manager.h"

#include "app_processmgr/tests/launcher_fixture.h"
#include "core/testing/log_capture.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace kl {

// Reaches what no operation offers: the commands that nobody sends, and a
// settings change that arrives together with another command.
class StreamingManagerTestPeer {
public:
    static void send(StreamingManager& m, StreamingManagerCommand command) { m.send(command); }
    static void setSettingsQuietly(StreamingManager& m, StreamingSettings settings)
    {
        std::scoped_lock guard(m.settingsLock);
        m.curSettings = std::move(settings);
    }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::LogCapture;
using testing::processGone;
using testing::waitUntilEmpty;
using Cmd = StreamingManagerCommand;
using Lines = std::vector<std::string>;
using Peer = StreamingManagerTestPeer;

constexpr auto never = std::chrono::hours(1);
// A timer period that outlasts what a test does before the timer may fire (a
// launcher's start, a few hand-overs), on a slow and loaded machine too.
constexpr auto period = 1500ms;

const std::string camera = "rtsp://admin:s3cret@127.0.0.1:8554/stream";
const std::string otherCamera = "rtsp://admin:s3cret@127.0.0.1:8554/other";
const std::string device = "/dev/video10";

const std::string wkrNotSet = "DEBU p-streamWkr cmd line not set";
const std::string wkrStart = "INFO p-streamWkr request start";
const std::string wkrRestart = "INFO p-streamWkr request restart";
const std::string wkrDeactivate = "INFO p-streamWkr request deactivate";
const std::string wkrStarting = "DEBU p-streamWkr starting";
const std::string wkrKilled = "WARN p-streamWkr exited err=signal: killed, stderr=";
const std::string wkrExit = "DEBU p-streamWkr worker process exit";
const std::string updating = "DEBU streamMgr updating settings";
const std::string fired = "DEBU streamMgr checkreferences timer fired";
const std::string parentDone = "DEBU streamMgr parentctx done";
const std::string reqAcquire = "DEBU streaming request acquire";
const std::string reqRelease = "DEBU streaming request release";

std::string got(const std::string& name)
{
    return "DEBU streamMgr got command=" + name;
}
std::string stopping(int ref)
{
    return "DEBU streaming stopping stream, ref=" + std::to_string(ref);
}
std::string withClients(int ref)
{
    return "DEBU streamMgr running with clients, ref=" + std::to_string(ref);
}
std::string invalid(const std::string& printed)
{
    return "ERRO streamMgr invalid settings " + printed;
}

// The launcher's expected arguments: everything but the source.
Lines launcherArgv(const FakeLauncher& launcher, const std::string& latencyMs = "200",
                   const std::string& untimedRate = "25", const std::string& message = "connecting")
{
    return {launcher.path(), "--size", "1280x720", "--latency", latencyMs, "--rate", untimedRate,
            "--stall", "20000", "--first-frame", "20000", "--message", message};
}

// The source on the launcher's standard input, as the fake launcher records it.
std::string launcherInput(const std::string& uri)
{
    return uri + "\\n";
}

// Quick restarts; a child ending by itself is always "too fast".
WorkerTimings fastWorker()
{
    return {0ms, 20ms, 20ms, never};
}

// One manager driving a private fake launcher under its own root context.
struct Rig : testing::LauncherRig<StreamingManager> {
    // Without a scan the count of Acquire and Release calls is the truth, as
    // when no event is lost.
    explicit Rig(StreamingTimings timings, WorkerTimings worker = fastWorker(), DeviceUsersScan scanUsers = {},
                 bool oneReader = false)
    {
        StreamingManagerOptions options;
        options.output.oneReader = oneReader;
        options.launcherPath = launcher.path();
        options.timings = timings;
        options.workerTimings = worker;
        options.scanUsers = std::move(scanUsers);
        options.launcherUnprivileged = false; // the fake launcher lives in a private directory
        auto [created, err] = NewStreamingManager(root.ctx, wg, options);
        EXPECT_FALSE(err);
        mgr = std::move(created);
    }
};

// What the process table shows, as the test sets it; and the launcher's pid
// that the last scan was given.
struct FakeHolders {
    std::atomic<int> applications{0};
    std::atomic<bool> launcher{false};
    std::atomic<bool> fails{false};
    std::atomic<pid_t> launcherPid{-1};

    DeviceUsersScan scan()
    {
        return [this](const std::string& dev, pid_t pid, DeviceUsers& out) {
            launcherPid = pid;
            if (fails)
                return Error("stat " + dev + ": No such file or directory");
            out = {applications, launcher, 42};
            return Error{};
        };
    }
};

class StreamingManagerTest : public ::testing::Test {
protected:
    // A new manager, once its supervisor has taken its own first request.
    std::unique_ptr<Rig> newRig(StreamingTimings timings = {never, never})
    {
        const size_t mark = log.size();
        auto rig = std::make_unique<Rig>(timings);
        EXPECT_TRUE(log.waitFor(wkrNotSet, 1, mark));
        return rig;
    }

    // A manager whose pipeline runs with `camera` for one user.
    std::unique_ptr<Rig> runningRig(StreamingTimings timings = {never, never})
    {
        auto rig = newRig(timings);
        rig->mgr->SetSourceURI(camera);
        const size_t mark = log.size();
        rig->mgr->Acquire();
        EXPECT_TRUE(rig->launcher.waitForRuns(1)) << ::testing::PrintToString(log.since(mark));
        EXPECT_TRUE(log.waitFor(wkrStarting, 1, mark));
        return rig;
    }

    // A manager given `holders` as its scan of the device's users, with `camera` as its source.
    std::unique_ptr<Rig> scannedRig(FakeHolders& holders, StreamingTimings timings)
    {
        const size_t created = log.size();
        auto rig = std::make_unique<Rig>(timings, fastWorker(), holders.scan());
        EXPECT_TRUE(log.waitFor(wkrNotSet, 1, created));
        rig->mgr->SetSourceURI(camera);
        return rig;
    }

    // Lines logged from `mark` on, once `last` is among them.
    Lines linesUntil(size_t mark, const std::string& last, int times = 1)
    {
        EXPECT_TRUE(log.waitFor(last, times, mark)) << "waiting for " << last;
        return log.since(mark);
    }

    void TearDown() override
    {
        for (const std::string& line : log.messages())
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << "a password reached the log: " << line;
    }

    LogCapture log; // first, so that it outlives every manager of the test
};

// The typical course of events, from creation to the launcher's last close.
void courseOfEvents(LogCapture& log, StreamingTimings timings)
{
    Rig rig(timings);
    // 1. Creation; the device path and the latency from the settings.
    ASSERT_TRUE(log.waitFor(wkrNotSet));
    rig.mgr->SetVideoDevice(device);
    rig.mgr->SetStreamLatency(500ms);
    // 2. The source from the camera.
    rig.mgr->SetSourceURI(camera);
    // 3. The first check finds nobody.
    ASSERT_TRUE(log.waitFor(wkrDeactivate));
    // 4. An application opens the device; the launcher writes through the
    // service's descriptor and opens nothing itself.
    rig.mgr->Acquire();
    ASSERT_TRUE(rig.launcher.waitForRuns(1));
    ASSERT_TRUE(log.waitFor(wkrStarting));
    // 5. The application closes it.
    rig.mgr->Release();
    ASSERT_TRUE(log.waitFor(got("Release")));
    // 6. The next check finds nobody and stops the launcher.
    ASSERT_TRUE(log.waitFor(wkrNotSet, 2, 0, std::chrono::seconds(120)));
    const pid_t launcher = rig.launcher.runs().at(0).pid;
    EXPECT_TRUE(processGone(launcher));

    EXPECT_EQ(log.messages(), (Lines{
                                  // 1.
                                  wkrNotSet,
                                  got("Nop"),
                                  updating,
                                  got("Nop"),
                                  updating,
                                  // 2.
                                  got("Nop"),
                                  updating,
                                  // 3.
                                  fired,
                                  updating,
                                  stopping(0),
                                  wkrDeactivate,
                                  // 4.
                                  reqAcquire,
                                  got("Acquire"),
                                  wkrStart,
                                  wkrStarting,
                                  // 5.
                                  reqRelease,
                                  got("Release"),
                                  // 6.
                                  fired,
                                  stopping(0),
                                  wkrDeactivate,
                                  wkrKilled,
                                  wkrNotSet,
                              }));
    const auto runs = rig.launcher.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, launcherArgv(rig.launcher, "500"));
    EXPECT_EQ(runs[0].input, launcherInput(camera)) << "the address with the password only on standard input";
    EXPECT_EQ(runs[0].env, Lines{"LANG=C"});
}

TEST_F(StreamingManagerTest, CourseOfEventsFromCreationToTheLastClose)
{
    courseOfEvents(log, {period, period});
}

TEST_F(StreamingManagerTest, RealTimeCourseOfEventsWithTheProductTimers)
{
    courseOfEvents(log, StreamingTimings{});
}

TEST_F(StreamingManagerTest, ReleaseAtZeroKeepsTheCountAtZero)
{
    auto rig = newRig({never, period});
    const size_t mark = log.size();
    rig->mgr->SetSourceURI(camera);
    rig->mgr->Release();
    rig->mgr->Acquire(); // one user: had the count gone below 0, it would now read 0
    const Lines lines = linesUntil(mark, withClients(1));
    EXPECT_EQ(Lines(std::find(lines.begin(), lines.end(), fired), lines.end()), (Lines{fired, withClients(1)}));
}

TEST_F(StreamingManagerTest, CommandsWithoutAnEffectOfTheirOwnChangeNothing)
{
    auto rig = runningRig();
    const std::pair<int, const char*> commands[] = {{0, "Nop"},      {1, "Init"},    {2, "Unknown"},
                                                    {-1, "Unknown"}, {8, "Recount"}, {9, "Unknown"}, {99, "Unknown"}};
    for (const auto& [value, name] : commands) {
        const size_t mark = log.size();
        Peer::send(*rig->mgr, static_cast<Cmd>(value));
        rig->mgr->SetSourceURI(camera); // a fence: whatever the command caused is logged before it
        EXPECT_EQ(linesUntil(mark, got("Nop"), value == 0 ? 2 : 1), (Lines{got(name), got("Nop")})) << value;
    }
    EXPECT_EQ(rig->launcher.startedRuns(), 1);
}

// From 0.13 the module refuses a second reader itself: the log says why an
// application that opens the device while another holds it may get nothing.
TEST_F(StreamingManagerTest, ASecondApplicationIsNotedWhereTheModuleLetsOneRead)
{
    const std::string noted = "INFO streamMgr an application opened the device while another holds it: this "
                              "v4l2loopback lets one application at a time read it, and may refuse the second one";
    for (const bool oneReader : {false, true}) {
        const size_t created = log.size();
        Rig rig({never, never}, fastWorker(), {}, oneReader);
        ASSERT_TRUE(log.waitFor(wkrNotSet, 1, created));
        rig.mgr->SetSourceURI(camera);
        const size_t mark = log.size();
        rig.mgr->Acquire(); // the first application
        rig.mgr->Acquire(); // a second one while the first holds it
        rig.mgr->Release();
        rig.mgr->Release();
        rig.mgr->Acquire(); // alone again
        linesUntil(mark, got("Acquire"), 3);
        EXPECT_EQ(log.count(noted, mark), oneReader ? 1 : 0) << "one reader at a time: " << oneReader;
    }
}

TEST_F(StreamingManagerTest, StartActivatesWithoutCountingAUser)
{
    auto rig = newRig({never, period});
    rig->mgr->SetSourceURI(camera);
    ASSERT_TRUE(log.waitFor(updating));
    const size_t mark = log.size();
    Peer::send(*rig->mgr, Cmd::Start);
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    EXPECT_EQ(linesUntil(mark, wkrNotSet, 1),
              (Lines{got("Start"), updating, wkrStart, wkrStarting, fired, stopping(0), wkrDeactivate, wkrKilled,
                     wkrNotSet}));
    EXPECT_EQ(rig->launcher.runs().at(0).argv, launcherArgv(rig->launcher));
    EXPECT_EQ(rig->launcher.runs().at(0).input, launcherInput(camera));
}

TEST_F(StreamingManagerTest, StopStopsUnlessTheSameEventActivates)
{
    {
        // The activation armed the timer; the stop action stops it.
        auto rig = runningRig({never, period});
        size_t mark = log.size();
        Peer::send(*rig->mgr, Cmd::Stop);
        EXPECT_EQ(linesUntil(mark, wkrNotSet), (Lines{got("Stop"), wkrDeactivate, wkrKilled, wkrNotSet}));
        mark = log.size();
        sleepFor(Context{}, 2 * period); // longer than the period: a timer left armed would have fired
        rig->mgr->SetSourceURI(camera);
        EXPECT_EQ(linesUntil(mark, got("Nop")), Lines{got("Nop")});
    }
    {
        // A new source that arrives with the Stop restarts instead.
        auto rig = runningRig();
        const size_t mark = log.size();
        Peer::setSettingsQuietly(*rig->mgr, {otherCamera, device});
        Peer::send(*rig->mgr, Cmd::Stop);
        ASSERT_TRUE(rig->launcher.waitForRuns(2));
        EXPECT_EQ(linesUntil(mark, wkrStarting), (Lines{got("Stop"), updating, wkrRestart, wkrKilled, wkrStarting}));
        EXPECT_EQ(rig->launcher.runs().at(1).input, launcherInput(otherCamera));
    }
}

TEST_F(StreamingManagerTest, ResetTimeoutRearmsTheTimerAndInvalidSettingsStopTheLauncher)
{
    {
        // The first check stopped the timer; ResetTimeout arms it again.
        auto rig = newRig({50ms, 50ms});
        ASSERT_TRUE(log.waitFor(wkrDeactivate));
        const size_t mark = log.size();
        Peer::send(*rig->mgr, Cmd::ResetTimeout);
        EXPECT_EQ(linesUntil(mark, wkrDeactivate), (Lines{got("ResetTimeout"), fired, stopping(0), wkrDeactivate}));
    }
    {
        auto rig = runningRig();
        const size_t mark = log.size();
        Peer::setSettingsQuietly(*rig->mgr, {camera, ""});
        Peer::send(*rig->mgr, Cmd::ResetTimeout);
        EXPECT_EQ(linesUntil(mark, wkrNotSet),
                  (Lines{got("ResetTimeout"), updating, invalid("{srcUri:rtsp://admin:***@127.0.0.1:8554/stream dstDev:}"),
                         wkrDeactivate, wkrKilled, wkrNotSet}));
    }
}

// An application that opens the device before the camera's address is known
// waits (the placeholder shows) and gets the launcher as soon as it comes.
TEST_F(StreamingManagerTest, AnApplicationThatOpensBeforeTheSourceGetsTheLauncherWhenItComes)
{
    auto rig = newRig({never, period});
    size_t mark = log.size();
    rig->mgr->Acquire();
    EXPECT_EQ(linesUntil(mark, invalid("{srcUri: dstDev:/dev/video10}")),
              (Lines{reqAcquire, got("Acquire"), updating, invalid("{srcUri: dstDev:/dev/video10}")}));
    EXPECT_EQ(rig->launcher.startedRuns(), 0);

    mark = log.size();
    rig->mgr->SetSourceURI(camera);
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    EXPECT_EQ(linesUntil(mark, wkrStarting), (Lines{got("Nop"), updating, wkrStart, wkrStarting}));
    EXPECT_EQ(rig->launcher.runs().at(0).input, launcherInput(camera));

    // It keeps the launcher while it holds the device, and the check stops it once it left.
    ASSERT_TRUE(log.waitFor(withClients(1), 1, mark));
    rig->mgr->Release();
    const Lines lines = linesUntil(mark, wkrNotSet);
    EXPECT_EQ(Lines(std::find(lines.rbegin(), lines.rend(), fired).base() - 1, lines.end()),
              (Lines{fired, stopping(0), wkrDeactivate, wkrKilled, wkrNotSet}));
}

TEST_F(StreamingManagerTest, TheSourceAloneStartsNothingWhenNobodyWaits)
{
    auto rig = newRig({50ms, period});
    ASSERT_TRUE(log.waitFor(wkrDeactivate));
    size_t mark = log.size();
    rig->mgr->Acquire();
    rig->mgr->Release();
    ASSERT_TRUE(log.waitFor(wkrDeactivate, 1, mark)) << "the check found nobody holding the device";
    mark = log.size();
    rig->mgr->SetSourceURI(camera);
    EXPECT_EQ(linesUntil(mark, updating), (Lines{got("Nop"), updating}));
    rig->mgr->SetSourceURI(camera);
    EXPECT_EQ(linesUntil(mark, updating, 2), (Lines{got("Nop"), updating, got("Nop"), updating}));
    EXPECT_EQ(rig->launcher.startedRuns(), 0);
}

TEST_F(StreamingManagerTest, NewSettingWhileRunningRestartsTheLauncher)
{
    struct Case {
        const char* name;
        std::function<void(StreamingManager&)> change;
        std::string uri, latencyMs, untimedRate; // what the restarted launcher gets
    };
    const Case cases[] = {
        {"a new source", [](StreamingManager& m) { m.SetSourceURI(otherCamera); }, otherCamera, "200", "25"},
        {"a new latency", [](StreamingManager& m) { m.SetStreamLatency(750ms); }, camera, "750", "25"},
        {"a new announced frame rate", [](StreamingManager& m) { m.SetSourceURI(camera, 12); }, camera, "200", "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = runningRig();
        size_t mark = log.size();
        c.change(*rig->mgr);
        ASSERT_TRUE(rig->launcher.waitForRuns(2));
        EXPECT_EQ(linesUntil(mark, wkrStarting), (Lines{got("Nop"), updating, wkrRestart, wkrKilled, wkrStarting}));
        EXPECT_EQ(rig->launcher.runs().at(1).argv, launcherArgv(rig->launcher, c.latencyMs, c.untimedRate));
        EXPECT_EQ(rig->launcher.runs().at(1).input, launcherInput(c.uri));

        // The same value again changes nothing.
        mark = log.size();
        c.change(*rig->mgr);
        c.change(*rig->mgr);
        EXPECT_EQ(linesUntil(mark, got("Nop"), 2), (Lines{got("Nop"), got("Nop")}));
        EXPECT_EQ(rig->launcher.startedRuns(), 2);
    }
}

TEST_F(StreamingManagerTest, NewSourceWhileIdleIsReportedOnEveryEventUntilAnActivation)
{
    auto rig = newRig();
    // Each caller waits for the previous event's last line, so that its own line follows it.
    const size_t mark = log.size();
    rig->mgr->SetSourceURI(camera);
    ASSERT_TRUE(log.waitFor(updating, 1, mark));
    rig->mgr->Release();
    ASSERT_TRUE(log.waitFor(updating, 2, mark));
    rig->mgr->SetSourceURI(camera);
    ASSERT_TRUE(log.waitFor(updating, 3, mark));
    rig->mgr->Acquire();
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    ASSERT_TRUE(log.waitFor(wkrStarting, 1, mark));
    rig->mgr->Release();
    EXPECT_EQ(linesUntil(mark, got("Release"), 2),
              (Lines{got("Nop"), updating, reqRelease, got("Release"), updating, got("Nop"), updating, reqAcquire,
                     got("Acquire"), updating, wkrStart, wkrStarting, reqRelease, got("Release")}));
}

TEST_F(StreamingManagerTest, TimerStopsWithoutApplicationsAndRearmsWithOne)
{
    {
        auto rig = newRig({never, period});
        rig->mgr->SetSourceURI(camera);
        const size_t mark = log.size();
        rig->mgr->Acquire();
        rig->mgr->Release();
        const Lines lines = linesUntil(mark, wkrNotSet);
        const Lines tail(std::find(lines.begin(), lines.end(), fired), lines.end());
        EXPECT_EQ(tail, (Lines{fired, stopping(0), wkrDeactivate, wkrKilled, wkrNotSet}));
    }

    // With an application, every check re-arms the timer.
    auto rig = newRig({never, period});
    rig->mgr->SetSourceURI(camera);
    const size_t mark = log.size();
    rig->mgr->Acquire();
    rig->mgr->Acquire();
    ASSERT_TRUE(log.waitFor(withClients(2), 2, mark));
    rig->mgr->Release();
    ASSERT_TRUE(log.waitFor(withClients(1), 1, mark));
    rig->mgr->Release();
    const Lines lines = linesUntil(mark, wkrNotSet);
    const Lines tail(std::find(lines.rbegin(), lines.rend(), fired).base() - 1, lines.end());
    EXPECT_EQ(tail, (Lines{fired, stopping(0), wkrDeactivate, wkrKilled, wkrNotSet}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), fired),
              std::count(lines.begin(), lines.end(), withClients(2)) + std::count(lines.begin(), lines.end(), withClients(1)) + 1);
    EXPECT_EQ(rig->launcher.startedRuns(), 1);
}

// Applications that open and close the device in a loop, as browsers and
// call programs do, until the object is destroyed.
class OpenLoop {
public:
    explicit OpenLoop(StreamingManager& mgr)
        : thread_([this, &mgr](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  mgr.Acquire();
                  mgr.Release();
                  opens_++;
                  sleepFor(Context{}, 1ms);
              }
          })
    {
    }
    int opens() const { return opens_; }

private:
    std::atomic<int> opens_{0};
    std::jthread thread_; // last: uses opens_
};

// While the camera's stream fails, every launcher ends at once. The opens
// meanwhile start it no sooner than the supervisor's pause after each end.
TEST_F(StreamingManagerTest, OpensInALoopDuringAFailingStreamStartTheLauncherOncePerPause)
{
    constexpr auto pause = 500ms;
    const size_t created = log.size();
    Rig rig({never, never}, WorkerTimings{0ms, pause, pause, never});
    ASSERT_TRUE(log.waitFor(wkrNotSet, 1, created));
    rig.launcher.control({"exit 1"});
    rig.mgr->SetSourceURI(camera);
    rig.mgr->Acquire(); // an application holds the device throughout
    int opens = 0;
    {
        OpenLoop applications(*rig.mgr);
        EXPECT_TRUE(rig.launcher.waitForRuns(4)) << "the launcher is started again after each pause";
        opens = applications.opens();
    }
    const auto runs = rig.launcher.runs();
    ASSERT_GE(runs.size(), 4u);
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(runs[i].startedAt - runs[i - 1].startedAt, pause) << "run " << i << " came before the pause ended";
    EXPECT_GE(opens, 10) << "the applications opened the device during the pauses";
    for (const auto& run : runs)
        EXPECT_EQ(run.input, launcherInput(camera));
}

// Under a stream of opens the timer's check still comes once a period: each
// open asks for the stream, which already runs, and leaves the timer as it is.
TEST_F(StreamingManagerTest, TheTimerChecksOncePerPeriodUnderAStreamOfOpens)
{
    auto rig = newRig({never, period});
    rig->mgr->SetSourceURI(camera);
    const size_t mark = log.size();
    rig->mgr->Acquire(); // an application holds the device throughout
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    {
        OpenLoop applications(*rig->mgr);
        ASSERT_TRUE(log.waitFor(fired, 2, mark)) << "the check was put off by the opens";
    }
    const Lines lines = log.since(mark);
    for (auto it = std::find(lines.begin(), lines.end(), fired); it != lines.end();
         it = std::find(it + 1, lines.end(), fired)) {
        const auto verdict = std::find_if(it + 1, lines.end(), [](const std::string& l) {
            return l.starts_with("DEBU streamMgr running with clients") || l.starts_with("DEBU streaming stopping");
        });
        ASSERT_NE(verdict, lines.end());
        EXPECT_TRUE(verdict->starts_with("DEBU streamMgr running with clients")) << *verdict;
    }
    EXPECT_EQ(rig->launcher.startedRuns(), 1);
}

std::string corrected(int from, int to)
{
    return "WARN streamMgr users of /dev/video10 corrected from " + std::to_string(from) + " to " + std::to_string(to);
}

// The timer goes by the applications that hold the device, whatever the count
// of opens says: lost closes leave the count too high, and the launcher,
// which holds the service's descriptor, is no application.
TEST_F(StreamingManagerTest, TimerGoesByTheApplicationsThatHoldTheDevice)
{
    {
        SCOPED_TRACE("an application watches a camera that is down: the launcher never holds the device");
        FakeHolders holders;
        holders.applications = 1;
        auto rigPtr = scannedRig(holders, {never, period});
        Rig& rig = *rigPtr;
        const size_t mark = log.size();
        rig.mgr->Acquire();
        ASSERT_TRUE(log.waitFor(withClients(1), 2, mark)) << ::testing::PrintToString(log.since(mark));
        const Lines lines = log.since(mark);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), wkrDeactivate), 0);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("WARN streamMgr"); }), 0);
    }
    {
        SCOPED_TRACE("closes were lost: the count says three, the table shows only the launcher");
        FakeHolders holders;
        holders.launcher = true;
        auto rigPtr = scannedRig(holders, {never, period});
        Rig& rig = *rigPtr;
        const size_t mark = log.size();
        for (int i = 0; i < 3; ++i)
            rig.mgr->Acquire();
        const Lines lines = linesUntil(mark, wkrNotSet);
        const Lines tail(std::find(lines.begin(), lines.end(), fired), lines.end());
        EXPECT_EQ(tail, (Lines{fired, corrected(3, 0), stopping(0), wkrDeactivate, wkrKilled, wkrNotSet}));
        EXPECT_GT(holders.launcherPid.load(), 0) << "the scan is told the running launcher";
    }
    {
        SCOPED_TRACE("no table to read: the count decides, as without lost events");
        FakeHolders holders;
        holders.fails = true;
        auto rigPtr = scannedRig(holders, {never, period});
        Rig& rig = *rigPtr;
        const size_t mark = log.size();
        rig.mgr->Acquire();
        ASSERT_TRUE(log.waitFor(withClients(1), 1, mark));
        rig.mgr->Release();
        const Lines lines = linesUntil(mark, wkrNotSet);
        const Lines tail(std::find(lines.rbegin(), lines.rend(), fired).base() - 1, lines.end());
        EXPECT_EQ(tail, (Lines{fired, "WARN streamMgr device users not counted, err=stat /dev/video10: No such file or directory",
                               stopping(0), wkrDeactivate, wkrKilled, wkrNotSet}));
    }
}

// After lost events the count is set from the table at once; an application
// left without a launcher gets one, a close waits for the timer.
TEST_F(StreamingManagerTest, RecountSetsTheCountAndStartsForAHolder)
{
    FakeHolders holders;
    const size_t created = log.size();
    Rig rig({never, never}, fastWorker(), holders.scan());
    ASSERT_TRUE(log.waitFor(wkrNotSet, 1, created));
    rig.mgr->SetSourceURI(camera);
    ASSERT_TRUE(log.waitFor(updating, 1, created));

    // The open was lost: nothing runs, yet an application holds the device.
    holders.applications = 1;
    size_t mark = log.size();
    rig.mgr->Recount();
    EXPECT_EQ(linesUntil(mark, wkrStarting),
              (Lines{got("Recount"), updating, corrected(0, 1), wkrStart, wkrStarting}));
    ASSERT_TRUE(rig.launcher.waitForRuns(1));

    // The same again changes nothing (a same-source call fences what the recount logs).
    mark = log.size();
    rig.mgr->Recount();
    rig.mgr->SetSourceURI(camera);
    EXPECT_EQ(linesUntil(mark, got("Nop")), (Lines{got("Recount"), got("Nop")}));

    // Every close was lost: the count drops, the launcher stays until the timer.
    holders.applications = 0;
    holders.launcher = true;
    rig.mgr->Acquire();
    ASSERT_TRUE(log.waitFor(got("Acquire")));
    mark = log.size();
    rig.mgr->Recount();
    rig.mgr->SetSourceURI(camera);
    EXPECT_EQ(linesUntil(mark, got("Nop")), (Lines{got("Recount"), corrected(2, 0), got("Nop")}));
    EXPECT_EQ(rig.launcher.startedRuns(), 1);
}

TEST_F(StreamingManagerTest, FirstCheckStopsTheTimerUntilTheNextActivation)
{
    auto rig = newRig({50ms, period});
    ASSERT_TRUE(log.waitFor(wkrDeactivate));
    const size_t mark = log.size();
    // Longer than both periods: a timer left armed would have fired.
    sleepFor(Context{}, 2 * period);
    rig->mgr->SetSourceURI(camera);
    EXPECT_EQ(linesUntil(mark, updating), (Lines{got("Nop"), updating}));

    rig->mgr->Acquire();
    ASSERT_TRUE(log.waitFor(wkrStarting, 1, mark));
    rig->mgr->Release();
    ASSERT_TRUE(log.waitFor(fired, 1, mark));
    EXPECT_EQ(linesUntil(mark, wkrNotSet),
              (Lines{got("Nop"), updating, reqAcquire, got("Acquire"), updating, wkrStart, wkrStarting, reqRelease,
                     got("Release"), fired, stopping(0), wkrDeactivate, wkrKilled, wkrNotSet}));
}

TEST_F(StreamingManagerTest, UnsafeDevicePathIsInvalidAndStopsThePipeline)
{
    auto rig = runningRig();
    const size_t mark = log.size();
    rig->mgr->SetVideoDevice("/dev/video10\" ! filesink location=/tmp/kl-x");
    EXPECT_EQ(linesUntil(mark, wkrNotSet),
              (Lines{got("Nop"), updating,
                     invalid("{srcUri:rtsp://admin:***@127.0.0.1:8554/stream dstDev:/dev/video10\" ! filesink "
                             "location=/tmp/kl-x}"),
                     wkrDeactivate, wkrKilled, wkrNotSet}));
    EXPECT_EQ(rig->launcher.startedRuns(), 1);
}

TEST_F(StreamingManagerTest, CancellingTheRootKillsTheLauncherAndDropsLaterCommands)
{
    auto rig = runningRig();
    const pid_t pid = rig->launcher.runs().at(0).pid;
    ASSERT_EQ(rig->wg.count(), 1);
    const size_t mark = log.size();

    std::jthread canceller([&] { rig->root.cancel(); });
    waitUntilEmpty(rig->wg);
    EXPECT_TRUE(processGone(pid)) << "reaped before the task group emptied";
    ASSERT_TRUE(log.waitFor(wkrDeactivate, 1, mark)); // the manager's last line
    ASSERT_TRUE(log.waitFor(wkrExit, 1, mark));
    canceller.join();

    // Senders after the end return with their command dropped.
    rig->mgr->Acquire();
    rig->mgr->SetSourceURI(otherCamera);
    rig->mgr->Release();
    const Lines lines = log.since(mark);
    // The manager's lines and the supervisor's interleave; each keeps its order.
    Lines manager, supervisor;
    for (const std::string& l : lines)
        (l.find(" p-streamWkr ") != std::string::npos && l.rfind("INFO", 0) != 0 ? supervisor : manager).push_back(l);
    EXPECT_EQ(manager, (Lines{parentDone, wkrDeactivate, reqAcquire, reqRelease}));
    EXPECT_EQ(supervisor, (Lines{wkrKilled, wkrExit}));
    EXPECT_EQ(rig->launcher.startedRuns(), 1);
}

TEST_F(StreamingManagerTest, DestroyingTheManagerKillsAndReapsTheLauncher)
{
    auto rig = runningRig();
    const pid_t pid = rig->launcher.runs().at(0).pid;
    rig->mgr.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(rig->wg.count(), 0);
    EXPECT_EQ(log.count(parentDone), 1);
}

TEST_F(StreamingManagerTest, ProductDefaults)
{
    const StreamingManagerOptions options;
    EXPECT_EQ(options.launcherPath, "/usr/libexec/kinolink/kinolink-stream");
    EXPECT_EQ(options.output.size, (VideoSize{1280, 720}));
    EXPECT_EQ(options.timings.firstCheck, 10s);
    EXPECT_EQ(options.timings.recheck, 60s);
    EXPECT_EQ(options.timings.launcherStall, 20s);
    EXPECT_EQ(options.workerTimings.restartDelay, 0s);
    EXPECT_EQ(options.workerTimings.failedStartDelay, 1s);
    EXPECT_EQ(options.workerTimings.tooFastDelay, 5s);
    EXPECT_EQ(options.workerTimings.tooFastThreshold, 10s);
    EXPECT_TRUE(options.launcherUnprivileged);
}

// Many watchers and camera checks at once while launchers start, crash and
// exit, and the root is cancelled at a random moment.
TEST_F(StreamingManagerTest, StressRandomCallersChildrenAndCancellation)
{
    std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto rig = std::make_unique<Rig>(StreamingTimings{5ms, 10ms}, WorkerTimings{0ms, 1ms, 1ms, 5ms});
        Lines control;
        const char* behaviours[] = {"hold", "hold", "exit 0", "exit 1", "crash", "sleep 3 exit 1", "sleep 8 crash"};
        for (int i = 0; i < 300; ++i)
            control.push_back(behaviours[rng() % std::size(behaviours)]);
        rig->launcher.control(control);
        {
            std::vector<std::jthread> callers;
            for (int t = 0; t < 6; ++t)
                callers.emplace_back([&, seed = rng()] {
                    std::mt19937 local(seed);
                    for (int i = 0; i < 80 && !rig->root.ctx.done(); ++i) {
                        switch (local() % 7) {
                        case 0:
                        case 1:
                        case 2: rig->mgr->Acquire(); break;
                        case 3:
                        case 4: rig->mgr->Release(); break;
                        case 5: rig->mgr->SetSourceURI(local() % 2 ? camera : otherCamera); break;
                        default: rig->mgr->SetVideoDevice(local() % 4 ? device : ""); break;
                        }
                        sleepFor(Context{}, std::chrono::microseconds(local() % 2000));
                    }
                });
            sleepFor(Context{}, std::chrono::milliseconds(rng() % 400));
            rig->root.cancel();
        }
        waitUntilEmpty(rig->wg);
        for (const auto& run : rig->launcher.runs())
            EXPECT_TRUE(processGone(run.pid)) << "run " << run.number;
        rig.reset();
    }
}

} // namespace
} // namespace kl
