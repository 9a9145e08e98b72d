#pragma once

#include "error.h"
#include "unique_fd.h"

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// How a child process ended.
struct ExitStatus {
    bool exited = false;  // ended by itself; `code` holds its status
    int code = 0;         // exit status 0..255 when exited
    int signal = 0;       // the ending signal when not exited
    bool coreDumped = false;

    bool success() const { return exited && code == 0; }
    // The exit status, or -1 when a signal ended the process.
    int exitCode() const { return exited ? code : -1; }
    // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
    std::string describe() const;
};

// The lower-case description of a signal ("killed", "terminated", "segmentation fault").
std::string signalDescription(int sig);

// Who a child runs as. Switching from root to another user also empties the
// child's capability sets.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // the supplementary groups, in place of the parent's
};

struct SpawnOptions {
    std::string path;                             // run unchanged, no PATH search; also argv[0]
    std::vector<std::string> args;                // the arguments after argv[0]
    std::optional<std::vector<std::string>> env;  // none: the program's own environment
    bool killWithParentThread = false;            // SIGKILL the child when the spawning thread ends
    bool discardOutput = false;                   // standard output to the null device too
    // Run as this user, with no_new_privs (the parent needs CAP_SETUID and
    // CAP_SETGID). None: as the parent.
    std::optional<Credentials> credentials = std::nullopt;
    // Standard input: a pipe that holds this text and then ends (at most
    // maxChildInput bytes). None: the null device. Keeps secrets out of the
    // child's arguments and environment, which other users can read.
    std::optional<std::string> input = std::nullopt;
    // A descriptor of the parent that the child gets as descriptor 3; -1: none.
    int inheritFd = -1;
    // One more, that the child gets as descriptor 4 (with inheritFd set); -1: none.
    int inheritFd4 = -1;
};

// The most that SpawnOptions::input may hold: what a pipe takes without a reader.
inline constexpr size_t maxChildInput = 64 * 1024;

// A started child process. The child gets standard input from the null
// device (or the given input), the program's standard output (unless
// discarded) and error, no other descriptor but the ones it is given, and
// the default signal mask and dispositions. When destroyed while running, it
// is killed and reaped.
class ChildProcess {
public:
    // Starts a child; on failure the error reads "fork/exec <path>: <reason>"
    // (a failed switch of user too).
    static Error spawn(const SpawnOptions& options, ChildProcess& child);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    bool isValid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends SIGKILL. Thread-safe; does nothing once the child has been reaped.
    void kill() const;
    // Blocks until the child ends and reaps it. Call once, from one thread.
    Error wait(ExitStatus& status);

private:
    void killAndReap();

    pid_t pid_ = -1;
    UniqueFD pidfd_;
    std::atomic<bool> reaped_ = false;
};

} // namespace kl
