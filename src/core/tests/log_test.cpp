#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace kl {
namespace {

TEST(LogLine, LayoutIsExactToTheByte)
{
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"info has no colour but the reset", formatLogLine(Level::Info, {14, 3, 7, 512}, 42, "root", "shutdown requested"),
         "14:03:07.512 02a INFO root\x1b[0m \xe2\x96\xb6 shutdown requested\n"},
        {"debug is cyan, long module kept whole", formatLogLine(Level::Debug, {14, 5, 0, 100}, 63, "streaming", "x"),
         "\x1b[36m14:05:00.100 03f DEBU streaming\x1b[0m \xe2\x96\xb6 x\n"},
        {"first record", formatLogLine(Level::Info, {0, 0, 0, 0}, 1, "kmod", "m"),
         "00:00:00.000 001 INFO kmod\x1b[0m \xe2\x96\xb6 m\n"},
        {"number widens at 4096", formatLogLine(Level::Info, {23, 59, 59, 999}, 4096, "root", "m"),
         "23:59:59.999 1000 INFO root\x1b[0m \xe2\x96\xb6 m\n"},
        {"4095 still three digits", formatLogLine(Level::Info, {1, 2, 3, 4}, 4095, "root", "m"),
         "01:02:03.004 fff INFO root\x1b[0m \xe2\x96\xb6 m\n"},
        {"warning from the supervisor", formatLogLine(Level::Warning, {1, 2, 3, 4}, 5, "p-streamWkr", "exited"),
         "\x1b[33m01:02:03.004 005 WARN p-streamWkr\x1b[0m \xe2\x96\xb6 exited\n"},
        {"error is red", formatLogLine(Level::Error, {1, 2, 3, 4}, 5, "kmod", "e"),
         "\x1b[31m01:02:03.004 005 ERRO kmod\x1b[0m \xe2\x96\xb6 e\n"},
        {"critical is magenta", formatLogLine(Level::Critical, {1, 2, 3, 4}, 5, "root", "c"),
         "\x1b[35m01:02:03.004 005 CRIT root\x1b[0m \xe2\x96\xb6 c\n"},
        {"notice is green", formatLogLine(Level::Notice, {1, 2, 3, 4}, 5, "root", "n"),
         "\x1b[32m01:02:03.004 005 NOTI root\x1b[0m \xe2\x96\xb6 n\n"},
        {"short module padded left", formatLogLine(Level::Info, {1, 2, 3, 4}, 5, "ab", "m"),
         "01:02:03.004 005 INFO   ab\x1b[0m \xe2\x96\xb6 m\n"},
        {"no second newline", formatLogLine(Level::Info, {1, 2, 3, 4}, 5, "root", "ends\n"),
         "01:02:03.004 005 INFO root\x1b[0m \xe2\x96\xb6 ends\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

// Collects the sink's lines for one test, and puts the previous output back.
class LogCapture {
public:
    LogCapture()
        : previous_(LogSink::setOutput([this](std::string_view line) { lines_.emplace_back(line); }))
    {
    }
    ~LogCapture() { LogSink::setOutput(previous_); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
    LogSink::Output previous_;
};

TEST(ModuleLogger, BuildsMessagesWithAndWithoutFormat)
{
    const ModuleLogger log("onvif");
    LogCapture capture;
    log.debugf("onvifCheck err=%+v", Error("gdi failed"));
    log.info("a", "b");
    log.warningf("ends with newline\n");
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_TRUE(capture.lines()[0].starts_with("\x1b[36m"));
    EXPECT_TRUE(capture.lines()[0].ends_with(" DEBU onvif\x1b[0m \xe2\x96\xb6 onvifCheck err=gdi failed\n"));
    EXPECT_TRUE(capture.lines()[1].ends_with(" INFO onvif\x1b[0m \xe2\x96\xb6 a b\n"));
    EXPECT_TRUE(capture.lines()[2].ends_with("ends with newline\n"));
    EXPECT_EQ(capture.lines()[2].find("\n"), capture.lines()[2].size() - 1);
}

TEST(ModuleLogger, NumbersIncreaseByOnePerRecord)
{
    const ModuleLogger log("root");
    LogCapture capture;
    for (int i = 0; i < 3; ++i)
        log.info("x");
    std::vector<unsigned long> numbers;
    for (const auto& l : capture.lines())
        numbers.push_back(std::stoul(l.substr(13, l.find(' ', 13) - 13), nullptr, 16));
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[1] + 1);
}

TEST(LogSink, ConcurrentWritersNeverMixLines)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            received.append(buf, static_cast<size_t>(n));
    });
    const auto previous = LogSink::setOutput(nullptr);
    LogSink::install(fds[1]);

    constexpr int writers = 8, perWriter = 500;
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([w] {
                const ModuleLogger log(sprintf("w%v-writer", w));
                for (int i = 0; i < perWriter; ++i)
                    log.debugf("writer %v line %v %s", w, i, std::string(200, 'x'));
            });
    }
    LogSink::setOutput(previous);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    const std::regex line("\x1b\\[36m\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ([0-9a-f]{3,}) DEBU w(\\d)-writer\x1b\\[0m "
                          "\xe2\x96\xb6 writer (\\d) line (\\d+) x{200}");
    std::set<std::string> numbers;
    std::vector<unsigned long> order;
    size_t count = 0, start = 0;
    while (start < received.size()) {
        const size_t end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string l = received.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(m[2], m[3]);
        numbers.insert(m[1]);
        order.push_back(std::stoul(m[1], nullptr, 16));
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, size_t{writers * perWriter});
    EXPECT_EQ(numbers.size(), count) << "every record has its own number";
    // Numbered as they are written: a gap in the log is a lost line.
    for (size_t i = 1; i < order.size(); ++i)
        ASSERT_EQ(order[i], order[i - 1] + 1) << "line " << i;
}

// At the process's exit the line under way is finished and every later one
// dropped: the numbers that reached the output have no gap and end whole.
TEST(LogSinkDeathTest, ClosingForTheExitLosesNoNumberedLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::mutex linesLock;
            std::vector<std::string> lines;
            LogSink::setOutput([&](std::string_view line) {
                std::scoped_lock guard(linesLock);
                lines.emplace_back(line);
            });
            std::vector<std::thread> writers;
            for (int w = 0; w < 4; ++w)
                writers.emplace_back([] {
                    const ModuleLogger log("w");
                    for (;;)
                        log.info("x");
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            LogSink::closeForExit();
            const ModuleLogger after("root");
            after.info("after the close");
            std::scoped_lock guard(linesLock);
            bool whole = !lines.empty();
            for (size_t i = 0; i < lines.size() && whole; ++i)
                whole = lines[i].ends_with(" INFO    w\x1b[0m \xe2\x96\xb6 x\n") &&
                        std::stoul(lines[i].substr(13, lines[i].find(' ', 13) - 13), nullptr, 16) ==
                            std::stoul(lines[0].substr(13, lines[0].find(' ', 13) - 13), nullptr, 16) + i;
            std::fprintf(stderr, "%zu lines, %s\n", lines.size(), whole ? "whole and numbered in turn" : "a gap");
            _exit(whole ? 0 : 1); // the writers are still blocked in the sink
        },
        ::testing::ExitedWithCode(0), "whole and numbered in turn");
}

} // namespace
} // namespace kl
