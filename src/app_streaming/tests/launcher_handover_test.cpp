// The real stream program under the service's supervisor and placeholder
// writer: while an application holds the device, frames keep coming through
// every launcher's end and restart, each from one writer at a time.
#include "app_loopback/placeholder_writer.h"
#include "app_processmgr/tests/launcher_fixture.h"
#include "app_streaming/streaming_manager.h"
#include "app_streaming/tests/device_reader.h"
#include "core/testing/captured_process.h"
#include "core/testing/free_port.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::DeviceWrite;

// The frames each launcher wrote, by pid; the service's own are not among them.
std::map<pid_t, size_t> launcherFrames(const std::vector<DeviceWrite>& writes)
{
    std::map<pid_t, size_t> frames;
    for (const DeviceWrite& w : writes)
        if (w.pid != getpid() && !w.marker)
            ++frames[w.pid];
    return frames;
}

// The launcher that wrote last, and how many frames it wrote.
std::pair<pid_t, size_t> current(const std::vector<DeviceWrite>& writes)
{
    for (auto w = writes.rbegin(); w != writes.rend(); ++w)
        if (w->pid != getpid())
            return {w->pid, launcherFrames(writes)[w->pid]};
    return {0, 0};
}

TEST(LauncherHandover, FramesKeepComingThroughEachLaunchersEndAndRestartFromOneWriterAtATime)
{
    enum class Course { Refused, Stalls, Restarted };
    struct Case {
        const char* name;
        Course course;
        size_t launchers; // that have written, before the test ends
    };
    const Case cases[] = {
        {"nothing listens: each launcher fails soon after its start", Course::Refused, 4},
        {"the camera freezes: the launcher stalls, the next ones get no first frame", Course::Stalls, 3},
        {"a new setting: the service kills the streaming launcher and starts another", Course::Restarted, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoSize size{160, 120};
        const int rtspPort = testing::freeLoopbackPort();
        std::optional<testing::CapturedProcess> camera;
        if (c.course != Course::Refused) {
            camera.emplace(std::vector<std::string>{CAMSIM_BINARY, "--size", "160x120", "--fps", "10", "--no-onvif",
                                                    "--rtsp-port", std::to_string(rtspPort), "--password", "pw"});
            ASSERT_TRUE(camera->waitForOutput("camsim: rtsp ")) << camera->output();
        }
        testing::DeviceReader reader(size);
        PlaceholderWriter writer(reader.device()); // the product's period
        const WithCancel root{Context{}};
        TaskGroup wg;
        StreamingManagerOptions options;
        options.launcherPath = STREAM_BINARY;
        options.output = {reader.device().fd(), size, &writer, false};
        options.scanUsers = {};
        options.timings = {1h, 1h, 2000ms};
        // A launcher that fails at once is started again soon: the next one's
        // start follows its predecessor's end closely.
        options.workerTimings = {0ms, 20ms, 100ms, 10s};
        options.launcherUnprivileged = false;
        auto [mgr, err] = NewStreamingManager(root.ctx, wg, options);
        ASSERT_FALSE(err);
        mgr->SetSourceURI("rtsp://admin:pw@127.0.0.1:" + std::to_string(rtspPort) + "/live");
        mgr->Acquire();

        const auto enough = [&](const std::vector<DeviceWrite>& w) { return launcherFrames(w).size() >= c.launchers; };
        // A launcher that has streamed a while: its placeholder and the camera's frames.
        const auto streaming = [](const std::vector<DeviceWrite>& w) { return current(w).second >= 10; };
        bool done = false;
        if (c.course == Course::Refused) {
            done = reader.waitFor(enough, 120s);
        } else if (c.course == Course::Stalls) {
            ASSERT_TRUE(reader.waitFor(streaming, 120s));
            ::kill(camera->pid(), SIGSTOP);
            done = reader.waitFor(enough, 120s);
            ::kill(camera->pid(), SIGCONT);
        } else {
            for (int latency = 201; !enough(reader.writes()); ++latency) {
                const pid_t streamed = current(reader.writes()).first;
                ASSERT_TRUE(reader.waitFor([&](const auto& w) { return current(w).first != streamed && streaming(w); },
                                           120s));
                mgr->SetStreamLatency(std::chrono::milliseconds(latency));
            }
            done = true;
        }
        root.cancel();
        mgr.reset();
        testing::waitUntilEmpty(wg);
        ASSERT_TRUE(done) << launcherFrames(reader.writes()).size() << " launchers wrote";

        // The writes as runs of one writer each: every launcher writes in one
        // run, with the service's frames around it.
        const std::vector<DeviceWrite> writes = reader.writes();
        std::vector<pid_t> runs;
        for (const DeviceWrite& w : writes)
            if (runs.empty() || runs.back() != w.pid)
                runs.push_back(w.pid);
        std::map<pid_t, int> runsOf;
        for (const pid_t pid : runs)
            ++runsOf[pid];
        for (const auto& [pid, n] : runsOf) {
            if (pid != getpid()) {
                EXPECT_EQ(n, 1) << "launcher " << pid << " wrote in " << n << " runs, another writer between";
            }
        }
        EXPECT_EQ(runs.front(), getpid()) << "the service writes first, while the first launcher starts";

        // Someone always writes: on a machine four times slower the service's
        // period (400 ms) and a launcher's hand-over stay far below this.
        std::chrono::steady_clock::duration longest{}, toLauncher{}, toService{};
        for (size_t i = 1; i < writes.size(); ++i) {
            const auto gap = writes[i].at - writes[i - 1].at;
            longest = std::max(longest, gap);
            if (writes[i].pid != writes[i - 1].pid) {
                auto& handOver = writes[i].pid == getpid() ? toService : toLauncher;
                handOver = std::max(handOver, gap);
            }
        }
        const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
        std::printf("%s: %zu frames, %zu launchers, longest gap %.3f s, at a hand-over to a launcher %.3f s, "
                    "back to the service %.3f s\n",
                    c.name, writes.size(), launcherFrames(writes).size(), seconds(longest), seconds(toLauncher),
                    seconds(toService));
        EXPECT_LT(longest, 3s);
    }
}

} // namespace
} // namespace kl
