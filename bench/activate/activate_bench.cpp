// How long from WorkerProcessMgr::Activate until the child runs, against a
// bare posix_spawn of the same child from a plain loop. The child's first
// instruction reads CLOCK_MONOTONIC and sends the stamp through a FIFO. The
// two ways alternate within one run, so that both see the same machine load.
//
// Usage: activate_bench [runs]   (default 1000)
#include "app_processmgr/worker_process_mgr.h"
#include "core/log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Micros = double;

Micros since(const timespec& start, const timespec& end)
{
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
}

timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The stamp of the next child; blocks until it arrives.
bool readStamp(int fifo, timespec& stamp)
{
    char* at = reinterpret_cast<char*>(&stamp);
    size_t left = sizeof stamp;
    while (left > 0) {
        const ssize_t n = read(fifo, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Counts "cmd line not set" lines: the supervisor is idle again after each.
class IdleWatch {
public:
    void seen()
    {
        std::scoped_lock guard(lock_);
        ++idle_;
        changed_.notify_all();
    }
    void waitFor(int count)
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return idle_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int idle_ = 0;
};

struct Figures {
    Micros median, p99;
};

Figures figures(std::vector<Micros> samples)
{
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    const size_t p99 = (n * 99 + 99) / 100 - 1; // the ceil(0.99 n)-th smallest
    return {samples[n / 2], samples[std::min(p99, n - 1)]};
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    constexpr int warmup = 20;

    char tmpl[] = "/tmp/kl-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const std::string fifoPath = dir + "/stamp";
    if (mkfifo(fifoPath.c_str(), 0600) != 0)
        return 1;
    // Open for reading and writing: never blocks, never ends.
    const int fifo = open(fifoPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo < 0)
        return 1;

    IdleWatch idle;
    kl::LogSink::setOutput([&](std::string_view line) {
        if (line.find("cmd line not set") != std::string_view::npos)
            idle.seen();
    });

    const kl::WithCancel root{kl::Context{}};
    kl::TaskGroup wg;
    auto [mgr, err] = kl::NewWorkerProcessMgr("bench", STAMP_CHILD, root.ctx, wg);
    if (err)
        return 1;
    idle.waitFor(1);
    int idleSeen = 1;

    std::string childPath = STAMP_CHILD;
    std::string childArg = fifoPath;
    std::string lang = "LANG=C";
    char* childArgv[] = {childPath.data(), childArg.data(), nullptr};
    char* childEnv[] = {lang.data(), nullptr};

    std::vector<Micros> supervised, bare;
    for (int i = 0; i < warmup + runs; ++i) {
        timespec start = now(), stamp;
        mgr->Activate({fifoPath});
        if (!readStamp(fifo, stamp))
            return 1;
        const Micros viaSupervisor = since(start, stamp);
        mgr->Deactivate();
        idle.waitFor(++idleSeen);

        pid_t pid;
        start = now();
        if (posix_spawn(&pid, childPath.c_str(), nullptr, nullptr, childArgv, childEnv) != 0)
            return 1;
        if (!readStamp(fifo, stamp))
            return 1;
        const Micros viaSpawn = since(start, stamp);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        if (i >= warmup) {
            supervised.push_back(viaSupervisor);
            bare.push_back(viaSpawn);
        }
    }

    root.cancel();
    mgr.reset();
    close(fifo);
    std::filesystem::remove_all(dir);

    const Figures s = figures(supervised), b = figures(bare);
    std::printf("runs: %d (after %d warm-up runs)\n", runs, warmup);
    std::printf("%-28s median %8.1f us   p99 %8.1f us\n", "Activate -> child running", s.median, s.p99);
    std::printf("%-28s median %8.1f us   p99 %8.1f us\n", "posix_spawn -> child running", b.median, b.p99);
    std::printf("ratio: median %.2fx   p99 %.2fx\n", s.median / b.median, s.p99 / b.p99);
    return 0;
}
