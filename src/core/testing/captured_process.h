#pragma once

#include "core/process.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kl::testing {

// A process under test whose standard output and error are collected into one
// text. For tests that drive whole programs.
class CapturedProcess {
public:
    // Starts argv[0] with `argv`; `env` empty means the test's own environment.
    explicit CapturedProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~CapturedProcess();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;

    // Waits until the output contains `text`; false when the process ended or
    // `limit` passed first (a bound against hangs, not a timing check).
    bool waitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20));
    // The same for `count` occurrences of `text`.
    bool waitForOutputCount(const std::string& text, size_t count,
                            std::chrono::seconds limit = std::chrono::seconds(20));
    std::string output() const;

    // Waits for the end; the exit status, or -1 after a hang of `limit` (the process is then killed).
    ExitStatus wait(std::chrono::seconds limit = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int readFd_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string output_; // guarded by lock_
    bool eof_ = false;   // guarded by lock_
};

// The lines of a text, without their newlines.
std::vector<std::string> splitLines(const std::string& text);

// Module log lines reduced to "LEVEL module message", for comparing sequences.
std::vector<std::string> logMessages(const std::string& text);

} // namespace kl::testing
