#include "launcher_fixture.h"

#include "core/log.h"
#include "core/testing/captured_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kl::testing {

FakeLauncher::FakeLauncher()
{
    char tmpl[] = "/tmp/kl-launcher-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/launcher";
    std::filesystem::create_symlink(FAKE_LAUNCHER, path_);
    control({"hold"});
    const std::string fifo = path_ + ".events";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    events_.reset(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    if (!events_.isValid())
        throw std::runtime_error("open fifo failed");
    reader_ = std::thread([this] {
        std::string pending;
        char buf[512];
        for (;;) {
            const ssize_t n = read(events_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "quit")
                    return;
                std::scoped_lock guard(lock_);
                ++started_;
                changed_.notify_all();
            }
        }
    });
}

FakeLauncher::~FakeLauncher()
{
    const char quit[] = "quit\n";
    if (write(events_.get(), quit, sizeof quit - 1) < 0)
        std::abort(); // the reader would never end
    reader_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void FakeLauncher::control(const std::vector<std::string>& lines) const
{
    // Replaced whole, so that a starting run never reads half a file.
    const std::string temp = path_ + ".control.new";
    {
        std::ofstream out(temp);
        for (const std::string& line : lines)
            out << line << "\n";
    }
    std::filesystem::rename(temp, path_ + ".control");
}

bool FakeLauncher::waitForRuns(int n, std::chrono::seconds limit) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return started_ >= n; });
}

int FakeLauncher::startedRuns() const
{
    std::scoped_lock guard(lock_);
    return started_;
}

std::vector<LauncherRun> FakeLauncher::runs() const
{
    std::vector<LauncherRun> out;
    std::ifstream in(path_ + ".log");
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        const std::string kind = line.substr(0, tab);
        const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (kind == "run") {
            LauncherRun run;
            std::istringstream fields(rest);
            long long startedNs = 0;
            fields >> run.number >> run.pid >> startedNs;
            run.startedAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(startedNs));
            out.push_back(run);
        } else if (out.empty() || kind == "end") {
            continue;
        } else if (kind == "arg") {
            out.back().argv.push_back(rest);
        } else if (kind == "env") {
            out.back().env.push_back(rest);
        } else if (kind == "input") {
            out.back().input = rest;
        } else if (kind == "fd") {
            const size_t sep = rest.find('\t');
            out.back().fds.push_back(std::stoi(rest.substr(0, sep)));
            out.back().fdTargets.push_back(sep == std::string::npos ? "" : rest.substr(sep + 1));
        }
    }
    return out;
}

void FakeLauncher::remove() const
{
    std::filesystem::remove(path_);
}

void FakeLauncher::restore() const
{
    std::filesystem::create_symlink(FAKE_LAUNCHER, path_);
}

bool processGone(pid_t pid)
{
    return kill(pid, 0) == -1 && errno == ESRCH;
}

bool waitForExit(pid_t pid, std::chrono::seconds limit)
{
    UniqueFD pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.isValid())
        return errno == ESRCH;
    pollfd p{pidfd.get(), POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()))) < 0 && errno == EINTR) {
    }
    return rc == 1;
}

void waitUntilEmpty(TaskGroup& wg, std::chrono::seconds limit)
{
    std::mutex lock;
    std::condition_variable changed;
    bool empty = false;
    std::jthread waiter([&] {
        wg.wait();
        std::scoped_lock guard(lock);
        empty = true;
        changed.notify_all();
    });
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, limit, [&] { return empty; })) {
        std::fprintf(stderr, "the task group did not empty within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
}

} // namespace kl::testing
