// From an application's open() of the device to the launcher's first
// instruction: the watcher, the streaming manager and the supervisor in this
// process, side by side with a bare inotify + posix_spawn program, alternating
// run by run. Prints the median and p99 of both and their ratio.
#include "app_filewatch/filewatch.h"
#include "app_streaming/streaming_manager.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "core/testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

long long monotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Opens `device`, waits for the child's stamp and returns the latency in ns.
long long measureOpen(const std::string& device, bool keepOpenUntilStamp)
{
    const std::string stamp = device + ".stamp";
    unlink(stamp.c_str());
    const long long start = monotonicNow();
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (!keepOpenUntilStamp)
        ::close(fd);
    long long stamped = 0;
    for (int i = 0; i < 20000 && !stamped; ++i) {
        std::ifstream in(stamp);
        if (!(in >> stamped))
            std::this_thread::sleep_for(50us);
    }
    if (keepOpenUntilStamp)
        ::close(fd);
    return stamped ? stamped - start : -1;
}

struct Figures {
    double median, p99;
};

Figures figures(std::vector<long long> ns)
{
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2] / 1e6, ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1e6};
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string child = STAMP_CHILD;
    kl::testing::TempDir ours("kl-bench-ours"), bare("kl-bench-bare");
    const std::string ourDevice = ours.path() + "/video10", bareDevice = bare.path() + "/video10";
    std::ofstream(ourDevice).close();
    std::ofstream(bareDevice).close();

    // The bare program in a process of its own.
    kl::ChildProcess spawner;
    if (kl::Error err = kl::ChildProcess::spawn({BARE_SPAWNER, {bare.path(), "video10", child}, std::nullopt, false},
                                                spawner)) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }

    const kl::WithCancel root{kl::Context{}};
    kl::TaskGroup wg;
    kl::LogSink::setOutput(nullptr); // the bench measures, it does not log
    kl::StreamingManagerOptions options;
    options.launcherPath = child;
    options.timings.firstCheck = 20ms;
    options.timings.recheck = 20ms;
    options.launcherUnprivileged = false; // the bench's own child
    // As the service does: it holds the device open for good, before the
    // watch starts, and each launcher writes through that descriptor.
    const kl::UniqueFD held(::open(ourDevice.c_str(), O_WRONLY | O_CLOEXEC));
    if (!held.isValid()) {
        std::perror(ourDevice.c_str());
        return 1;
    }
    options.output.deviceFd = held.get();
    auto [manager, err] = kl::NewStreamingManager(root.ctx, wg, options);
    manager->SetVideoDevice(ourDevice);
    manager->SetSourceURI("rtsp://127.0.0.1:8554/cam");
    kl::StreamingManager* mgr = manager.get();
    if (kl::Error watchErr = kl::initializeFileWatch(root.ctx, wg, ourDevice,
                                                     {[mgr] { mgr->Acquire(); }, [mgr] { mgr->Release(); }, [mgr] { mgr->Recount(); }})) {
        std::fprintf(stderr, "%s\n", watchErr.message().c_str());
        return 1;
    }
    std::this_thread::sleep_for(100ms);

    std::vector<long long> ourTimes, bareTimes;
    for (int i = 0; i < runs; ++i) {
        // The launcher holds the device until the next timer check after our close stops it.
        const long long t = measureOpen(ourDevice, true);
        std::this_thread::sleep_for(60ms);
        const long long b = measureOpen(bareDevice, false);
        if (t > 0)
            ourTimes.push_back(t);
        if (b > 0)
            bareTimes.push_back(b);
    }
    root.cancel();
    wg.wait();
    spawner.kill();

    if (ourTimes.empty() || bareTimes.empty()) {
        std::fprintf(stderr, "no measurement\n");
        return 1;
    }
    const Figures o = figures(ourTimes), b = figures(bareTimes);
    std::printf("open -> launcher running, %zu/%zu runs\n", ourTimes.size(), bareTimes.size());
    std::printf("  kinolink : median %.3f ms  p99 %.3f ms\n", o.median, o.p99);
    std::printf("  bare     : median %.3f ms  p99 %.3f ms\n", b.median, b.p99);
    std::printf("  ratio    : median %.2fx  p99 %.2fx (target: median <= 1.3x)\n", o.median / b.median, o.p99 / b.p99);
    return 0;
}
