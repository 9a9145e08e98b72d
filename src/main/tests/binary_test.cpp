#include "core/testing/captured_process.h"
#include "core/testing/service_sandbox.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace kl {
namespace {

using testing::CapturedProcess;
using testing::logMessages;
using testing::ServiceSandbox;


const std::string failureLine = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// True once the process's main thread waits in pause(), that is, holds after a successful start.
bool waitUntilHolding(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(path);
        std::string number;
        if (!(in >> number))
            return false;
        if (number == "34") // pause
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const std::vector<std::string> shutdownLines = {"INFO root shutdown requested", "INFO root app finished"};

// The two shutdown lines, in order, each once. Tasks outside the task group may
// still log around them, so only their order is fixed.
std::vector<std::string> shutdownLinesOf(const std::vector<std::string>& messages)
{
    std::vector<std::string> found;
    for (const std::string& m : messages)
        if (m == shutdownLines[0] || m == shutdownLines[1])
            found.push_back(m);
    return found;
}

TEST(Program, StartsWithTheVersionAndAuthorshipLines)
{
    KL_REQUIRE_SANDBOX();
    ServiceSandbox sandbox; // no display: the window mode ends at once
    auto app = sandbox.start(KINOLINK_BINARY, {});
    (void)app->wait();
    const auto lines = testing::splitLines(app->output());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} 001 INFO root\x1b\[0m )"
                                                      "\xe2\x96\xb6"
                                                      R"( app kinolink initializing, ver=none\(none\))")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} 002 INFO root\x1b\[0m .+)"))) << lines[1];
}

TEST(Program, EachTerminationSignalEndsTheServiceInOrder)
{
    KL_REQUIRE_SANDBOX();
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGABRT}) {
        ServiceSandbox sandbox;
        auto app = sandbox.start(KINOLINK_BINARY, {"camera"});
        ASSERT_TRUE(waitUntilHolding(app->pid())) << sig;
        app->signal(sig);
        const ExitStatus status = app->wait();
        EXPECT_TRUE(status.success()) << sig << " " << status.describe() << "\n" << app->output();
        const auto messages = logMessages(app->output());
        EXPECT_EQ(shutdownLinesOf(messages), shutdownLines) << sig;
        // The task group's members end between the two lines.
        const auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m); };
        EXPECT_LT(at("INFO root shutdown requested"), at("INFO inotify file watcher finished")) << sig;
        EXPECT_LT(at("INFO inotify file watcher finished"), at("INFO root app finished")) << sig;
    }
}

TEST(Program, RunModeComesFromTheFirstArgumentOnly)
{
    KL_REQUIRE_SANDBOX();
    struct Case {
        std::vector<std::string> args;
        bool service;
    };
    const Case cases[] = {
        {{}, false},
        {{"gui"}, false},
        {{"gui", "camera"}, false},
        {{"GUI"}, true},
        {{""}, true},
        {{"camera"}, true},
        {{"camera", "gui"}, true},
    };
    for (const Case& c : cases) {
        ServiceSandbox sandbox;
        auto app = sandbox.start(KINOLINK_BINARY, c.args); // no display: the window mode ends at once
        const std::string name = c.args.empty() ? "(none)" : "'" + c.args[0] + "'";
        if (c.service) {
            ASSERT_TRUE(waitUntilHolding(app->pid())) << name << " runs the service, which holds";
            app->signal(SIGTERM);
        }
        // The settings window ends by itself; the service only on the signal.
        (void)app->wait();
        EXPECT_EQ(shutdownLinesOf(logMessages(app->output())), shutdownLines) << name;
        EXPECT_EQ(sandbox.fileLines("kmod.log").size(), c.service ? 2u : 0u) << name << " prepares the module";
    }
}

struct ProbeCase {
    const char* scenario;
    std::vector<std::string> wantMessages; // the module lines after start-up
    const char* wantPlainLine;             // regex of the coordinator's line, or empty
    int status;
};

TEST(ShutdownCoordinator, EndsEachWayWithItsLinesAndStatus)
{
    const ProbeCase cases[] = {
        {"fail", shutdownLines, "error: watch failed, err=stat /missing: no such file or directory", 1},
        {"throw", shutdownLines, "run time panic: index out of range", 1},
        {"close", shutdownLines, "", 0},
        {"task-fault", shutdownLines, "run time panic: task broke", 1},
        {"early-signal", {}, "", 0},
    };
    for (const ProbeCase& c : cases) {
        CapturedProcess probe({COORDINATOR_PROBE, c.scenario});
        const ExitStatus status = probe.wait();
        EXPECT_TRUE(status.exited) << c.scenario;
        EXPECT_EQ(status.code, c.status) << c.scenario;
        const std::string out = probe.output();
        EXPECT_EQ(logMessages(out), c.wantMessages) << c.scenario << "\n" << out;
        if (*c.wantPlainLine) {
            // The plain line comes first, before the shutdown lines.
            const auto lines = testing::splitLines(out);
            ASSERT_FALSE(lines.empty()) << c.scenario;
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(failureLine + c.wantPlainLine))) << lines[0];
        } else {
            EXPECT_EQ(out.find("error:"), std::string::npos) << c.scenario;
        }
    }
}

TEST(ShutdownCoordinator, LaterSignalsDuringTheCleanupChangeNothing)
{
    CapturedProcess probe({COORDINATOR_PROBE, "slow-member"});
    ASSERT_TRUE(probe.waitForOutput("holding"));
    probe.signal(SIGINT);
    ASSERT_TRUE(probe.waitForOutput("member draining"));
    probe.signal(SIGINT);
    probe.signal(SIGTERM);
    const ExitStatus status = probe.wait();
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_EQ(logMessages(probe.output()),
              (std::vector<std::string>{"INFO probe holding", "INFO root shutdown requested", "INFO probe member draining",
                                        "INFO probe member done", "INFO root app finished"}));
}

} // namespace
} // namespace kl
