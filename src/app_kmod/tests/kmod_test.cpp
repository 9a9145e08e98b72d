#include "app_kmod/kmod.h"

#include "core/testing/log_capture.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// A directory with fake module tools written as shell scripts.
class KmodTest : public ::testing::Test {
protected:
    // A tool that appends its arguments to `calls` and then runs `body`.
    std::string tool(const std::string& name, const std::string& body)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >>" << calls()
                            << "\necho >>" << calls() << "\n"
                            << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string calls() const { return dir_ + "/calls"; }
    std::vector<std::string> callLines() const
    {
        std::ifstream in(calls());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    testing::TempDir tmp_{"kl-kmod"};
    const std::string dir_ = tmp_.path();
};

TEST_F(KmodTest, AttemptsAndTheirLogLines)
{
    struct Case {
        const char* name;
        std::string body;
        std::vector<int> okCodes;
        unsigned ntries;
        bool success;
        size_t attempts;
        std::vector<std::string> logged; // with TOOL for the tool's path
    };
    const std::vector<std::string> exit2(3, "TOOL exit ret=2, err=exit status 2");
    const Case cases[] = {
        {"clean exit", "exit 0", {0}, 3, true, 1, {}},
        {"status in okCodes, nothing logged", "exit 1", {0, 1}, 3, true, 1, {}},
        {"status outside okCodes, every attempt", "exit 2", {0, 1}, 3, false, 3, exit2},
        {"zero in okCodes changes nothing", "exit 0", {}, 3, true, 1, {}},
        {"ntries 0 runs nothing", "exit 0", {0}, 0, false, 0, {}},
        {"success on the third attempt",
         "n=$(/usr/bin/wc -l <" + calls() + "); [ \"$n\" -ge 3 ]",
         {0},
         5,
         true,
         3,
         {"TOOL exit ret=1, err=exit status 1", "TOOL exit ret=1, err=exit status 1"}},
        {"killed by a signal", "kill -TERM $$", {0}, 1, false, 1, {"TOOL exit ret=-1, err=signal: terminated"}},
    };
    for (const Case& c : cases) {
        std::remove(calls().c_str());
        const std::string path = tool("tool", c.body);
        LogCapture capture;
        const Error err = executeRetry(Context{}, c.ntries, 10s, path, {"v4l2loopback"}, c.okCodes, 1ms);
        EXPECT_EQ(!err, c.success) << c.name;
        if (!c.success) {
            EXPECT_EQ(err.message(), "restart retry count exceeded") << c.name;
        }
        EXPECT_EQ(callLines().size(), c.attempts) << c.name;
        std::vector<std::string> want;
        for (std::string line : c.logged)
            want.push_back(line.replace(0, 4, path));
        EXPECT_EQ(capture.messagesOf("kmod"), want) << c.name;
    }
}

TEST_F(KmodTest, ArgumentsReachTheToolOneEachSpacesAndQuotesIncluded)
{
    const std::string path = tool("modprobe", "exit 0");
    ASSERT_FALSE(executeRetry(Context{}, 1, 10s, path,
                              {"v4l2loopback", "video_nr=10", "card_label=\"rtsp camera\"", "exclusive_caps=1"}, {0}));
    EXPECT_EQ(callLines(),
              std::vector<std::string>{"[v4l2loopback][video_nr=10][card_label=\"rtsp camera\"][exclusive_caps=1]"});
}

TEST_F(KmodTest, MissingToolIsRetriedAndLoggedAsAStartFailure)
{
    LogCapture capture;
    const std::string missing = dir_ + "/rmmod";
    EXPECT_EQ(executeRetry(Context{}, 2, 10s, missing, {"v4l2loopback"}, {0, 1}, 1ms).message(),
              "restart retry count exceeded");
    const std::string line = missing + " err=fork/exec " + missing + ": no such file or directory";
    EXPECT_EQ(capture.messagesOf("kmod"), (std::vector<std::string>{line, line}));
}

TEST_F(KmodTest, DeadlineKillsAHangingToolAndEndsTheRemainingAttemptsAtOnce)
{
    const std::string path = tool("rmmod", "exec /bin/sleep 3600");
    LogCapture capture;
    // Long enough for the first attempt to start on a slow machine.
    EXPECT_TRUE(executeRetry(Context{}, 3, 1s, path, {"v4l2loopback"}, {0, 1}, 1ms));
    EXPECT_EQ(callLines().size(), 1u) << "only the first attempt started a process";
    EXPECT_EQ(capture.messagesOf("kmod"),
              (std::vector<std::string>{path + " exit ret=-1, err=signal: killed",
                                        path + " err=context deadline exceeded",
                                        path + " err=context deadline exceeded"}));
}

TEST_F(KmodTest, ShutdownKillsTheRunningAttempt)
{
    const std::string path = tool("modprobe", "exec /bin/sleep 3600");
    const WithCancel root{Context{}};
    LogCapture capture;
    std::jthread shutdown([&] {
        // Cancel once the attempt runs.
        while (callLines().empty())
            std::this_thread::sleep_for(5ms);
        root.cancel();
    });
    EXPECT_TRUE(executeRetry(root.ctx, 2, 60s, path, {"v4l2loopback"}, {0}, 1ms));
    EXPECT_EQ(capture.messagesOf("kmod"),
              (std::vector<std::string>{path + " exit ret=-1, err=signal: killed", path + " err=context canceled"}));
}

TEST_F(KmodTest, RealPauseFollowsEveryFailedAttempt)
{
    // The real one-second pause: two failed attempts take at least two pauses.
    const std::string path = tool("rmmod", "exit 2");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(executeRetry(Context{}, 2, 60s, path, {"v4l2loopback"}, {0, 1}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

} // namespace
} // namespace kl
