#include "app_processmgr/worker_process_mgr.h"

#include "app_processmgr/tests/launcher_fixture.h"
#include "core/testing/log_capture.h"
#include "core/testing/captured_process.h"
#include "core/testing/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::LauncherRun;
using testing::LogCapture;
using testing::processGone;
using testing::waitForExit;
using testing::waitUntilEmpty;
using Lines = std::vector<std::string>;

constexpr auto never = std::chrono::hours(1);

const std::string notSet = "DEBU p-test cmd line not set";
const std::string requestStart = "INFO p-test request start";
const std::string requestRestart = "INFO p-test request restart";
const std::string requestDeactivate = "INFO p-test request deactivate";
const std::string starting = "DEBU p-test starting";
const std::string killed = "WARN p-test exited err=signal: killed, stderr=";
const std::string tooFast = "WARN p-test process restarting too fast, waiting 5 secs";
const std::string rootDone = "DEBU p-test rootctx done";
const std::string workerExit = "DEBU p-test worker process exit";

// Short delays. A delay of `never` marks a path the test must not take: the
// start it would lead to never comes, and the test's wait fails.
WorkerTimings fastTimings(WorkerTimings::Duration tooFastDelay = 20ms, WorkerTimings::Duration threshold = never,
                          WorkerTimings::Duration failedStartDelay = 20ms)
{
    return {0ms, failedStartDelay, tooFastDelay, threshold};
}

// One supervisor of a private fake launcher under its own root context.
struct Rig : testing::LauncherRig<WorkerProcessMgr> {
    explicit Rig(WorkerTimings timings = fastTimings(), const std::string& executable = {},
                 WorkerChildSetup setup = {})
    {
        auto [created, err] = NewWorkerProcessMgr("test", executable.empty() ? launcher.path() : executable, root.ctx,
                                                  wg, timings, std::move(setup));
        EXPECT_FALSE(err);
        mgr = std::move(created);
    }
};

class Supervisor : public ::testing::Test {
protected:
    // A new supervisor, once it has taken its own first request.
    std::unique_ptr<Rig> idleRig(WorkerTimings timings = fastTimings(), const std::string& executable = {})
    {
        const size_t mark = log.size();
        auto rig = std::make_unique<Rig>(timings, executable);
        EXPECT_TRUE(log.waitFor(notSet, 1, mark));
        return rig;
    }

    LogCapture log; // first, so that it outlives every supervisor of the test
};

TEST_F(Supervisor, IsIdleAfterCreationUntilTheFirstActivate)
{
    auto rig = idleRig();
    EXPECT_EQ(log.messages(), Lines{notSet});
    EXPECT_FALSE(rig->mgr->IsRunning());
    EXPECT_EQ(rig->wg.count(), 0);
    EXPECT_EQ(rig->launcher.startedRuns(), 0);

    rig->mgr->Activate({"go"});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    ASSERT_TRUE(log.waitFor(starting));
    EXPECT_EQ(log.messages(), (Lines{notSet, requestStart, starting}));
    EXPECT_TRUE(rig->mgr->IsRunning());
    EXPECT_EQ(rig->wg.count(), 1) << "a running child is counted in the task group";
}

TEST_F(Supervisor, ChildGetsItsArgumentsOnlyLangAndOnlyTheStandardDescriptors)
{
    // A descriptor that the program forgot to mark close-on-exec, and a variable of its own.
    const int opened = open("/dev/null", O_RDONLY);
    const int leaked = dup2(opened, 60);
    close(opened);
    ASSERT_EQ(leaked, 60);
    setenv("KL_SUPERVISOR_TEST", "not for the child", 1);

    auto rig = idleRig();
    rig->mgr->Activate({"-q", "two words", "", "uri=\"quoted\""});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    close(leaked);

    const auto runs = rig->launcher.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (Lines{rig->launcher.path(), "-q", "two words", "", "uri=\"quoted\""}));
    EXPECT_EQ(runs[0].env, Lines{"LANG=C"});
    EXPECT_EQ(runs[0].fds, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(runs[0].fdTargets.size(), 3u);
    EXPECT_EQ(runs[0].fdTargets[0], "/dev/null");
    char out[4096] = {}, err[4096] = {};
    ASSERT_GT(readlink("/proc/self/fd/1", out, sizeof out - 1), 0);
    ASSERT_GT(readlink("/proc/self/fd/2", err, sizeof err - 1), 0);
    EXPECT_EQ(runs[0].fdTargets[1], out) << "standard output is the program's own";
    EXPECT_EQ(runs[0].fdTargets[2], err) << "standard error is the program's own";
}

// The stream's address (with the camera's password) goes on standard input,
// the device as descriptor 3; the owner of that descriptor hears when a child
// may write it, and adds what each start is to know.
TEST_F(Supervisor, ChildGetsItsInputAndTheSharedDescriptorAndTheOwnerHearsWhenItRuns)
{
    testing::TempDir tmp("kl-supervisor");
    const std::string device = tmp.path() + "/device";
    UniqueFD shared(open(device.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(shared.isValid());
    std::mutex lock;
    std::vector<std::pair<bool, pid_t>> events; // starting or ended, the child's pid seen meanwhile
    std::vector<bool> ends;                     // requested
    Rig* current = nullptr;
    WorkerChildSetup setup;
    setup.inheritFd = shared.get();
    setup.beforeStart = [&] {
        std::scoped_lock guard(lock);
        events.emplace_back(true, current ? current->mgr->RunningPid() : -1);
        return Lines{"--start", std::to_string(events.size() / 2)};
    };
    setup.afterEnd = [&](bool requested, std::chrono::steady_clock::duration) {
        std::scoped_lock guard(lock);
        events.emplace_back(false, current ? current->mgr->RunningPid() : -1);
        ends.push_back(requested);
    };
    const size_t mark = log.size();
    Rig rig(fastTimings(), {}, std::move(setup));
    {
        std::scoped_lock guard(lock);
        current = &rig;
    }
    ASSERT_TRUE(log.waitFor(notSet, 1, mark));
    rig.launcher.control({"exit 1", "hold"});

    rig.mgr->Activate({"--size", "1280x720"}, "rtsp://admin:secret@127.0.0.1/live\n");
    ASSERT_TRUE(rig.launcher.waitForRuns(2)) << "the first run ends by itself and is started again";
    // A new address alone restarts the child with it.
    rig.mgr->Activate({"--size", "1280x720"}, "rtsp://admin:other@127.0.0.1/live\n");
    ASSERT_TRUE(rig.launcher.waitForRuns(3));
    rig.mgr->Deactivate();
    waitUntilEmpty(rig.wg);

    const auto runs = rig.launcher.runs();
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.argv, (Lines{rig.launcher.path(), "--size", "1280x720", "--start", std::to_string(run.number)}))
            << "no address among the arguments";
        EXPECT_EQ(run.env, Lines{"LANG=C"});
        EXPECT_EQ(run.fds, (std::vector<int>{0, 1, 2, 3}));
        ASSERT_EQ(run.fdTargets.size(), 4u);
        EXPECT_EQ(run.fdTargets[3], device);
    }
    EXPECT_EQ(runs[0].input, "rtsp://admin:secret@127.0.0.1/live\\n");
    EXPECT_EQ(runs[1].input, "rtsp://admin:secret@127.0.0.1/live\\n");
    EXPECT_EQ(runs[2].input, "rtsp://admin:other@127.0.0.1/live\\n");

    // Each child is framed by its start before and its end after it was reaped.
    std::scoped_lock guard(lock);
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, i % 2 == 0) << i;
        EXPECT_EQ(events[i].second, 0) << "no child runs at either call, " << i;
    }
    EXPECT_EQ(ends, (std::vector<bool>{false, true, true})) << "the first ended by itself, the others were ended";
}

// Each start can hand its child alone a descriptor 4 of its own (the
// launcher's link): the supervisor keeps no copy, so its other end sees the
// child's end.
TEST_F(Supervisor, EachStartGivesItsChildItsOwnFourthDescriptorAndKeepsNoCopy)
{
    testing::TempDir tmp("kl-supervisor");
    UniqueFD shared(open((tmp.path() + "/device").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(shared.isValid());
    std::mutex lock;
    std::vector<UniqueFD> readEnds; // guarded by lock: one pipe per start
    std::vector<std::string> given; // guarded by lock: what each start's descriptor was
    WorkerChildSetup setup;
    setup.inheritFd = shared.get();
    setup.startFd = [&] {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0); // a copy left makes the read below fail, not hang
        char target[64] = {};
        EXPECT_GT(readlink(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), target, sizeof target - 1), 0);
        std::scoped_lock guard(lock);
        readEnds.emplace_back(ends[0]);
        given.emplace_back(target);
        return UniqueFD(ends[1]);
    };
    const size_t mark = log.size();
    Rig rig(fastTimings(), {}, std::move(setup));
    ASSERT_TRUE(log.waitFor(notSet, 1, mark));
    rig.launcher.control({"hold"});
    rig.mgr->Activate({"--first"});
    ASSERT_TRUE(rig.launcher.waitForRuns(1));
    rig.mgr->Activate({"--second"});
    ASSERT_TRUE(rig.launcher.waitForRuns(2));
    rig.mgr->Deactivate();
    waitUntilEmpty(rig.wg);

    const auto runs = rig.launcher.runs();
    ASSERT_EQ(runs.size(), 2u);
    std::scoped_lock guard(lock);
    ASSERT_EQ(given.size(), 2u);
    EXPECT_NE(given[0], given[1]) << "a new one for each start";
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].fds, (std::vector<int>{0, 1, 2, 3, 4}));
        ASSERT_EQ(runs[i].fdTargets.size(), 5u);
        EXPECT_EQ(runs[i].fdTargets[4], given[i]);
        // Both children are reaped: with no copy left in the supervisor, the pipe has ended.
        char byte;
        EXPECT_EQ(read(readEnds[i].get(), &byte, 1), 0) << "the supervisor still holds the descriptor";
    }
}

TEST_F(Supervisor, EmptyCommandLineIsStartedWithArgumentZeroOnly)
{
    auto rig = idleRig();
    rig->mgr->Activate({});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    EXPECT_EQ(rig->launcher.runs().at(0).argv, Lines{rig->launcher.path()});
}

// How a child's own end is logged, and when the child is started again.
TEST_F(Supervisor, OwnEndIsLoggedAndRestartedByHowLongTheChildRan)
{
    struct Case {
        const char* name;
        const char* firstRun; // the fake launcher's control line; "kill" is a SIGKILL from outside
        WorkerTimings timings;
        Lines between; // the lines from the first "starting" to the second
    };
    const Case cases[] = {
        {"exit 1 at once: exit line, too fast", "exit 1", fastTimings(20ms, never),
         {"WARN p-test exited err=exit status 1, stderr=", tooFast}},
        {"exit 0 soon: no exit line, too fast", "sleep 50 exit 0", fastTimings(20ms, never), {tooFast}},
        {"killed from outside soon: an own end, too fast", "kill", fastTimings(20ms, never), {killed, tooFast}},
        {"crash after the threshold: exit line, at once", "sleep 300 crash", fastTimings(never, 100ms),
         {"WARN p-test exited err=signal: segmentation fault, stderr="}},
        {"exit 3 after the threshold: exit line, at once", "sleep 300 exit 3", fastTimings(never, 100ms),
         {"WARN p-test exited err=exit status 3, stderr="}},
        {"exit 0 after the threshold: silent, at once", "sleep 300 exit 0", fastTimings(never, 100ms), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = log.size();
        auto rig = idleRig(c.timings);
        const bool killFromOutside = std::string(c.firstRun) == "kill";
        rig->launcher.control({killFromOutside ? "hold" : c.firstRun, "hold"});
        rig->mgr->Activate({"run"});
        ASSERT_TRUE(rig->launcher.waitForRuns(1));
        if (killFromOutside)
            kill(rig->launcher.runs().at(0).pid, SIGKILL);
        ASSERT_TRUE(rig->launcher.waitForRuns(2));
        ASSERT_TRUE(log.waitFor(starting, 2, mark));

        const Lines got = log.since(mark);
        const auto first = std::find(got.begin(), got.end(), starting);
        const auto second = std::find(first + 1, got.end(), starting);
        EXPECT_EQ(Lines(first + 1, second), c.between);
        EXPECT_EQ(rig->launcher.runs().at(1).argv, (Lines{rig->launcher.path(), "run"}));
        EXPECT_EQ(log.count(rootDone, mark), 0);
    }
}

TEST_F(Supervisor, ActivateWithTheRunningCommandLineChangesNothing)
{
    auto rig = idleRig();
    rig->mgr->Activate({"same", "args"});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    ASSERT_TRUE(log.waitFor(starting));
    const size_t mark = log.size();

    rig->mgr->Activate({"same", "args"});
    EXPECT_EQ(log.since(mark), Lines{}) << "Activate decides and logs before it returns";
    EXPECT_TRUE(rig->mgr->IsRunning());

    // The child was not touched: the only exit is the one Deactivate causes.
    rig->mgr->Deactivate();
    ASSERT_TRUE(log.waitFor(notSet, 1, mark));
    EXPECT_EQ(log.since(mark), (Lines{requestDeactivate, killed, notSet}));
    EXPECT_EQ(rig->launcher.runs().size(), 1u);
}

TEST_F(Supervisor, ActivateWithAnotherCommandLineRestartsAtOnceWithoutTheTooFastWait)
{
    // Every child here is "too fast"; were the restart treated as the child's own end, it would wait forever.
    auto rig = idleRig(fastTimings(never, never));
    rig->mgr->Activate({"old"});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    ASSERT_TRUE(log.waitFor(starting));
    const size_t mark = log.size();

    rig->mgr->Activate({"new", "line"});
    ASSERT_TRUE(rig->launcher.waitForRuns(2));
    ASSERT_TRUE(log.waitFor(starting, 1, mark));
    EXPECT_EQ(log.since(mark), (Lines{requestRestart, killed, starting}));
    const auto runs = rig->launcher.runs();
    EXPECT_EQ(runs.at(0).argv, (Lines{rig->launcher.path(), "old"}));
    EXPECT_EQ(runs.at(1).argv, (Lines{rig->launcher.path(), "new", "line"}));
    EXPECT_TRUE(waitForExit(runs.at(0).pid));
    EXPECT_TRUE(rig->mgr->IsRunning());
    EXPECT_EQ(rig->wg.count(), 1);
}

// Runs `call` on its own thread; false when it had not returned after `limit`
// (the root is then cancelled, which ends every hand-over).
bool returnsWithin(Rig& rig, const std::function<void()>& call, std::chrono::seconds limit)
{
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    std::jthread caller([&] {
        call();
        std::scoped_lock guard(lock);
        returned = true;
        changed.notify_all();
    });
    std::unique_lock guard(lock);
    if (changed.wait_for(guard, limit, [&] { return returned; }))
        return true;
    rig.root.cancel();
    return false;
}

TEST_F(Supervisor, ActivateRightAfterAKillNeverWaitsForTheNextChild)
{
    // The kill schedules an immediate start request, which races with the
    // Activate that follows: whichever request the task takes first starts
    // Activate's command line, and Activate does not wait for that child's end.
    auto rig = idleRig(fastTimings(never, never));
    for (int i = 0; i < 300; ++i) {
        const size_t mark = log.size();
        ASSERT_TRUE(returnsWithin(*rig, [&] { rig->mgr->Activate({"run", std::to_string(i)}); }, 10s)) << i;
        ASSERT_TRUE(rig->launcher.waitForRuns(i + 1)) << i;
        rig->mgr->Deactivate();
        ASSERT_TRUE(log.waitFor(killed, 1, mark)) << i;
    }
    const auto runs = rig->launcher.runs();
    ASSERT_EQ(runs.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(runs[i].argv, (Lines{rig->launcher.path(), "run", std::to_string(i)})) << i;
}

TEST_F(Supervisor, DeactivateKillsTheRunningChildAndStaysIdle)
{
    auto rig = idleRig();
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    ASSERT_TRUE(log.waitFor(starting));
    const pid_t pid = rig->launcher.runs().at(0).pid;
    const size_t mark = log.size();

    rig->mgr->Deactivate();
    ASSERT_TRUE(log.waitFor(notSet, 1, mark));
    EXPECT_EQ(log.since(mark), (Lines{requestDeactivate, killed, notSet}));
    EXPECT_FALSE(rig->mgr->IsRunning());
    EXPECT_EQ(rig->wg.count(), 0);
    EXPECT_TRUE(processGone(pid)) << "killed and reaped";
}

TEST_F(Supervisor, DeactivateWhileIdleOnlyLogsItsRequest)
{
    auto rig = idleRig();
    const size_t mark = log.size();
    rig->mgr->Deactivate();
    EXPECT_EQ(log.since(mark), Lines{requestDeactivate});

    // Nothing else was set in motion: the next lines are those of the next start.
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    ASSERT_TRUE(log.waitFor(starting, 1, mark));
    EXPECT_EQ(log.since(mark), (Lines{requestDeactivate, requestStart, starting}));
}

TEST_F(Supervisor, CancellingTheRootKillsAndReapsTheChildBeforeTheTaskGroupEmpties)
{
    auto rig = idleRig();
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    const pid_t pid = rig->launcher.runs().at(0).pid;
    ASSERT_EQ(rig->wg.count(), 1);
    const size_t mark = log.size();

    std::jthread canceller([&] { rig->root.cancel(); });
    waitUntilEmpty(rig->wg);
    EXPECT_TRUE(processGone(pid)) << "reaped before the task group emptied";
    ASSERT_TRUE(log.waitFor(workerExit, 1, mark));
    EXPECT_EQ(log.since(mark), (Lines{killed, workerExit})) << "no \"rootctx done\" after a running child";
}

TEST_F(Supervisor, CancellingTheRootWhileIdleEndsTheTask)
{
    auto rig = idleRig();
    const size_t mark = log.size();
    rig->root.cancel();
    ASSERT_TRUE(log.waitFor(workerExit, 1, mark));
    EXPECT_EQ(log.since(mark), (Lines{rootDone, workerExit}));

    // After the end, Activate's hand-over is dropped instead of waiting.
    rig->mgr->Activate({"late"});
    EXPECT_FALSE(rig->mgr->IsRunning());
    EXPECT_EQ(rig->launcher.startedRuns(), 0);
}

TEST_F(Supervisor, DestroyingTheSupervisorKillsAndReapsItsChild)
{
    auto rig = idleRig();
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(rig->launcher.waitForRuns(1));
    const pid_t pid = rig->launcher.runs().at(0).pid;
    rig->mgr.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(rig->wg.count(), 0);
    EXPECT_EQ(log.count(workerExit), 1);
}

TEST_F(Supervisor, FailedStartIsRetriedWithTheNewestCommandLine)
{
    // First the retry delay is endless, to look at the state between attempts.
    FakeLauncher launcher;
    launcher.remove();
    const std::string missing = "fork/exec " + launcher.path() + ": no such file or directory";
    {
        const size_t mark = log.size();
        auto rig = idleRig(fastTimings(20ms, never, never), launcher.path());
        rig->mgr->Activate({"first"});
        ASSERT_TRUE(log.waitFor("ERRO p-test start failed, err=" + missing, 1, mark));
        EXPECT_EQ(log.since(mark), (Lines{notSet, requestStart, starting, "ERRO p-test start failed, err=" + missing}));
        EXPECT_FALSE(rig->mgr->IsRunning()) << "false between attempts";
        EXPECT_EQ(rig->wg.count(), 0) << "a failed start is not counted";
    }
    // Then retries come one after another until the program is back, and use the newest command line.
    const size_t mark = log.size();
    auto rig = idleRig(fastTimings(20ms, never, 20ms), launcher.path());
    const std::string failed = "ERRO p-test start failed, err=" + missing;
    rig->mgr->Activate({"first"});
    ASSERT_TRUE(log.waitFor(failed, 3, mark));
    rig->mgr->Activate({"newest"});
    // An attempt that had taken "first" may still be under way; the one after it has "newest".
    ASSERT_TRUE(log.waitFor(failed, log.count(failed, mark) + 2, mark));
    launcher.restore();
    ASSERT_TRUE(launcher.waitForRuns(1));
    EXPECT_EQ(launcher.runs().at(0).argv, (Lines{launcher.path(), "newest"}));
    EXPECT_EQ(log.count(rootDone, mark), 0);
}

// Activate during a wait leaves no start request behind: the wait's own
// request starts the child, and the child's own end alone decides the next
// start. (Left pending, a request started a child at once after the next
// end, without the wait, and kept a thread.)
TEST_F(Supervisor, AStartWithdrawsTheDelayedStartRequest)
{
    FakeLauncher launcher;
    launcher.remove();
    const size_t mark = log.size();
    // A failed start waits 1 s; a child that ends by itself waits for ever.
    auto rig = idleRig(fastTimings(never, never, 1s), launcher.path());
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(log.waitFor("ERRO p-test start failed, err=fork/exec " + launcher.path() + ": no such file or directory",
                            1, mark));
    launcher.restore();
    launcher.control({"hold"});
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(launcher.waitForRuns(1));
    // Past the failed start's wait, then the child ends by itself.
    sleepFor(Context{}, 1500ms);
    kill(launcher.runs().at(0).pid, SIGKILL);
    ASSERT_TRUE(log.waitFor(tooFast, 1, mark));
    sleepFor(Context{}, 1s);
    EXPECT_EQ(launcher.startedRuns(), 1) << ::testing::PrintToString(log.since(mark));
}

// What callers do over and over during a restart pause, as the streaming
// manager does for each application that opens the device.
struct PauseCase {
    const char* name;
    bool failedStart; // the pause follows a failed start, else a child's own end right after its start
    std::function<void(WorkerProcessMgr&, int call)> call;
    std::string firstArgument; // of the start at the end of the pause
};

const PauseCase pauseCases[] = {
    {"own end, the same command line", false, [](WorkerProcessMgr& m, int) { m.Activate({"first"}); }, "first"},
    {"own end, a new command line", false,
     [](WorkerProcessMgr& m, int call) { m.Activate({"newer", std::to_string(call)}); }, "newer"},
    {"own end, Deactivate then Activate", false,
     [](WorkerProcessMgr& m, int call) {
         m.Deactivate();
         m.Activate({"newer", std::to_string(call)});
     },
     "newer"},
    {"failed start, the same command line", true, [](WorkerProcessMgr& m, int) { m.Activate({"first"}); }, "first"},
    {"failed start, Deactivate then Activate", true,
     [](WorkerProcessMgr& m, int call) {
         m.Deactivate();
         m.Activate({"newer", std::to_string(call)});
     },
     "newer"},
};

// The first start after the pause comes no sooner than the pause's length
// after the Activate that led to it, whatever the callers did meanwhile, and
// takes the newest command line.
void checkPauseHolds(LogCapture& log, const PauseCase& c, WorkerTimings timings)
{
    SCOPED_TRACE(c.name);
    const WorkerTimings::Duration pause = c.failedStart ? timings.failedStartDelay : timings.tooFastDelay;
    const size_t created = log.size();
    Rig rig(timings);
    ASSERT_TRUE(log.waitFor(notSet, 1, created));
    if (c.failedStart)
        rig.launcher.remove();
    else
        rig.launcher.control({"exit 1", "hold"});

    const size_t mark = log.size();
    const auto before = std::chrono::steady_clock::now();
    rig.mgr->Activate({"first"});
    const std::string pauseLine = c.failedStart ? "ERRO p-test start failed, err=fork/exec " + rig.launcher.path() +
                                                      ": no such file or directory"
                                                : tooFast;
    ASSERT_TRUE(log.waitFor(pauseLine, 1, mark));
    if (c.failedStart)
        rig.launcher.restore();

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    {
        std::jthread callers([&] {
            for (int i = 1; !stop; ++i) {
                c.call(*rig.mgr, i);
                calls = i;
                sleepFor(Context{}, 1ms);
            }
        });
        const int afterPause = c.failedStart ? 1 : 2;
        ASSERT_TRUE(rig.launcher.waitForRuns(afterPause));
        stop = true;
    }
    const auto runs = rig.launcher.runs();
    const LauncherRun& next = runs.at(c.failedStart ? 0 : 1);
    EXPECT_GE(next.startedAt - before, pause) << "started before the pause had ended";
    EXPECT_GE(calls.load(), 2) << "callers were at work during the pause";
    ASSERT_GE(next.argv.size(), 2u);
    EXPECT_EQ(next.argv[1], c.firstArgument) << "the start takes the newest command line";
}

// Activate and Deactivate never shorten the pause that follows a child's own
// end or a failed start: a camera that fails makes its stream program end at
// once, and every application's open would otherwise start it again.
TEST_F(Supervisor, CallsDuringARestartPauseStartNothingBeforeItEnds)
{
    const WorkerTimings timings = fastTimings(1s, never, 1s);
    for (const PauseCase& c : pauseCases)
        checkPauseHolds(log, c, timings);
}

// A pause that nobody asked to run past ends with "cmd line not set", and the
// next Activate starts at once.
TEST_F(Supervisor, DeactivateDuringARestartPauseLeavesTheSupervisorIdleAfterIt)
{
    auto rig = idleRig(fastTimings(200ms, never));
    rig->launcher.control({"exit 1", "hold"});
    const size_t mark = log.size();
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(log.waitFor(tooFast, 1, mark));
    rig->mgr->Deactivate();
    ASSERT_TRUE(log.waitFor(notSet, 1, mark));
    rig->mgr->Activate({"again"});
    ASSERT_TRUE(rig->launcher.waitForRuns(2));
    ASSERT_TRUE(log.waitFor(starting, 2, mark));
    EXPECT_EQ(log.since(mark), (Lines{requestStart, starting, "WARN p-test exited err=exit status 1, stderr=", tooFast,
                                      requestDeactivate, notSet, requestStart, starting}));
    EXPECT_EQ(rig->launcher.runs().at(1).argv, (Lines{rig->launcher.path(), "again"}));
}

TEST_F(Supervisor, ChildDiesWhenTheWholeProgramIsKilled)
{
    FakeLauncher launcher;
    testing::CapturedProcess probe({SUPERVISOR_PROBE, launcher.path()});
    ASSERT_TRUE(launcher.waitForRuns(1));
    const pid_t child = launcher.runs().at(0).pid;

    probe.signal(SIGKILL);
    probe.wait();
    const bool gone = waitForExit(child);
    if (!gone)
        kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the launcher outlived the program that started it";
}

// Many callers at once while children start, hold, crash and exit, and the
// root is cancelled at a random moment: no hang, no race, no child left.
TEST_F(Supervisor, StressManyCallersAndChildrenWithRandomCancellation)
{
    std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto rig = std::make_unique<Rig>(fastTimings(1ms, 5ms, 1ms));
        Lines control;
        const char* behaviours[] = {"hold", "exit 0", "exit 1", "crash", "sleep 2 exit 2", "sleep 8 crash"};
        for (int i = 0; i < 200; ++i)
            control.push_back(behaviours[rng() % std::size(behaviours)]);
        rig->launcher.control(control);
        const Lines lines[] = {{"a"}, {"b"}, {"a", "b"}};
        {
            std::vector<std::jthread> callers;
            for (int t = 0; t < 4; ++t)
                callers.emplace_back([&, seed = rng()] {
                    std::mt19937 local(seed);
                    for (int i = 0; i < 60 && !rig->root.ctx.done(); ++i) {
                        switch (local() % 4) {
                        case 0:
                        case 1: rig->mgr->Activate(lines[local() % 3]); break;
                        case 2: rig->mgr->Deactivate(); break;
                        default: rig->mgr->IsRunning(); break;
                        }
                        sleepFor(Context{}, std::chrono::microseconds(local() % 3000));
                    }
                });
            sleepFor(Context{}, std::chrono::milliseconds(rng() % 300));
            rig->root.cancel();
        }
        waitUntilEmpty(rig->wg);
        for (const auto& run : rig->launcher.runs())
            EXPECT_TRUE(processGone(run.pid)) << "run " << run.number;
        rig.reset();
    }
}

// The product's delays, once each.
TEST_F(Supervisor, RealTimeFailedStartIsRetriedAfterOneSecond)
{
    FakeLauncher launcher;
    launcher.remove();
    auto rig = idleRig(WorkerTimings{}, launcher.path());
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(log.waitFor("ERRO p-test start failed, err=fork/exec " + launcher.path() + ": no such file or directory",
                            2));
}

TEST_F(Supervisor, RealTimeTooFastChildIsRestartedFiveSecondsLater)
{
    auto rig = idleRig(WorkerTimings{});
    rig->launcher.control({"exit 1", "hold"});
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(rig->launcher.waitForRuns(2));
    ASSERT_TRUE(log.waitFor(starting, 2));
    EXPECT_EQ(log.messages(), (Lines{notSet, requestStart, starting, "WARN p-test exited err=exit status 1, stderr=",
                                     tooFast, starting}));
}

TEST_F(Supervisor, RealTimeActivateInALoopWaitsForTheFiveSecondPause)
{
    checkPauseHolds(log, pauseCases[0], WorkerTimings{});
}

TEST_F(Supervisor, RealTimeChildRunningTenSecondsIsRestartedAtOnce)
{
    auto rig = idleRig(WorkerTimings{});
    rig->launcher.control({"sleep 10500 exit 2", "hold"});
    rig->mgr->Activate({"run"});
    ASSERT_TRUE(rig->launcher.waitForRuns(2, 60s));
    ASSERT_TRUE(log.waitFor(starting, 2));
    EXPECT_EQ(log.messages(),
              (Lines{notSet, requestStart, starting, "WARN p-test exited err=exit status 2, stderr=", starting}));
}

} // namespace
} // namespace kl
