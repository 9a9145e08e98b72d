#include "captured_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace kl::testing {

CapturedProcess::CapturedProcess(std::vector<std::string> argv, std::vector<std::string> env)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("posix_spawn " + argv[0] + " failed: " + std::to_string(rc));
    }
    readFd_ = fds[0];
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(readFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            std::scoped_lock guard(lock_);
            if (n <= 0) {
                eof_ = true;
                changed_.notify_all();
                return;
            }
            output_.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
    });
}

CapturedProcess::~CapturedProcess()
{
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
        reader_.join();
    close(readFd_);
}

void CapturedProcess::signal(int sig) const
{
    kill(pid_, sig);
}

bool CapturedProcess::waitForOutput(const std::string& text, std::chrono::seconds limit)
{
    return waitForOutputCount(text, 1, limit);
}

bool CapturedProcess::waitForOutputCount(const std::string& text, size_t count, std::chrono::seconds limit)
{
    const auto occurrences = [&] {
        size_t n = 0;
        for (size_t pos = output_.find(text); pos != std::string::npos; pos = output_.find(text, pos + text.size()))
            ++n;
        return n;
    };
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return occurrences() >= count || eof_; });
    return occurrences() >= count;
}

std::string CapturedProcess::output() const
{
    std::scoped_lock guard(lock_);
    return output_;
}

ExitStatus CapturedProcess::wait(std::chrono::seconds limit)
{
    ExitStatus status;
    {
        // The output ends when the process and every child that shares the pipe have ended.
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, limit, [&] { return eof_; })) {
            kill(pid_, SIGKILL);
            status.code = -1;
        }
    }
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    reaped_ = true;
    if (status.code == -1)
        return status;
    if (WIFEXITED(wstatus)) {
        status.exited = true;
        status.code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        status.signal = WTERMSIG(wstatus);
        status.coreDumped = WCOREDUMP(wstatus);
    }
    return status;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> logMessages(const std::string& text)
{
    static const std::regex line(
        "^(?:\x1b\\[3[0-9]m)?[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [0-9a-f]{3,} ([A-Z]{4}) +(\\S+)\x1b\\[0m \xe2\x96\xb6 (.*)$");
    std::vector<std::string> out;
    for (const std::string& l : splitLines(text)) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            out.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    return out;
}

} // namespace kl::testing
