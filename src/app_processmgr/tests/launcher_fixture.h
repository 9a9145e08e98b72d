#pragma once

#include "core/context.h"
#include "core/task_group.h"
#include "core/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kl::testing {

// How one run of the fake launcher was started.
struct LauncherRun {
    int number = -1;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point startedAt; // the run's own clock reading, first thing in its main
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<int> fds;
    std::vector<std::string> fdTargets; // what each descriptor of `fds` refers to
    std::string input;                  // its standard input, line ends as "\n"
};

// A private copy of the fake launcher (a symbolic link in a temporary
// directory) with its control file, its run records and its start events.
class FakeLauncher {
public:
    FakeLauncher();
    ~FakeLauncher();
    FakeLauncher(const FakeLauncher&) = delete;
    FakeLauncher& operator=(const FakeLauncher&) = delete;

    // The path to run; it is also the child's argument zero.
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    // What each run does: line i for run i, the last line for all later runs.
    void control(const std::vector<std::string>& lines) const;
    // Waits until `n` runs have started in all; false when `limit` passed first.
    bool waitForRuns(int n, std::chrono::seconds limit = std::chrono::seconds(30)) const;
    int startedRuns() const;
    // Removes the program, so that starting it fails, and puts it back.
    void remove() const;
    void restore() const;
    // The records of all runs so far.
    std::vector<LauncherRun> runs() const;

private:
    std::string dir_;
    std::string path_;
    UniqueFD events_; // the FIFO, open for reading and writing so that it never ends
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    int started_ = 0; // guarded by lock_
    std::thread reader_;
};

// An object under test (a supervisor or a streaming manager) that runs a
// private fake launcher under its own root context. The derived test rig
// creates `mgr`; at the end the root is cancelled before `mgr` goes, as at
// the program's shutdown.
template <typename Mgr>
struct LauncherRig {
    LauncherRig() = default;
    LauncherRig(const LauncherRig&) = delete;
    LauncherRig& operator=(const LauncherRig&) = delete;
    ~LauncherRig()
    {
        root.cancel();
        mgr.reset();
    }

    FakeLauncher launcher;
    const WithCancel root{Context{}};
    TaskGroup wg;
    std::unique_ptr<Mgr> mgr;
};

// True when no process (not even a zombie) has the id `pid`.
bool processGone(pid_t pid);

// Waits until the process `pid`, which need not be a child, has ended; false after `limit`.
bool waitForExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30));

// Waits until the task group is empty. After `limit` the test program is
// aborted: a task group that never empties is a hang that nothing else ends.
void waitUntilEmpty(TaskGroup& wg, std::chrono::seconds limit = std::chrono::seconds(60));

} // namespace kl::testing
