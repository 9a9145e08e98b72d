#include "process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

extern char** environ;

// glibc's own entry of clone(). ThreadSanitizer intercepts clone() with fork
// semantics and would rewrite the parent's sanitizer state from inside a
// CLONE_VM child; the child here makes only raw system calls, so it needs no
// interceptor.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace kl {

std::string signalDescription(int sig)
{
    switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent i/o condition";
    case SIGXCPU: return "cpu time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "i/o possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
    }
}

std::string ExitStatus::describe() const
{
    if (exited)
        return "exit status " + std::to_string(code);
    std::string text = "signal: " + signalDescription(signal);
    if (coreDumped)
        text += " (core dumped)";
    return text;
}

namespace {

// What the child needs between clone and exec, prepared by the parent so that
// the child only makes system calls.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    int devNull;
    int input;      // standard input; -1: devNull
    int inheritFd;  // becomes descriptor 3; -1: none
    int inheritFd4; // becomes descriptor 4; -1: none
    pid_t parentPid;
    bool deathSignal;
    bool discardOutput;
    const Credentials* credentials; // none: keep the parent's
    int execErrno; // written by the child when exec fails
};

// The kernel's struct sigaction for rt_sigaction.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// Runs in the child, which shares the parent's memory until exec (CLONE_VM |
// CLONE_VFORK): raw system calls only, nothing that allocates, locks or is
// seen by a sanitizer's runtime.
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* arg)
{
    auto* setup = static_cast<ChildSetup*>(arg);
    const KernelSigaction defaults{SIG_DFL, 0, nullptr, 0};
    for (long sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof(unsigned long));
    if (const Credentials* cred = setup->credentials) {
        // Groups first: after the user switch the child could not change them.
        if (syscall(SYS_setgroups, cred->groups.size(), cred->groups.data()) < 0
            || syscall(SYS_setresgid, cred->gid, cred->gid, cred->gid) < 0
            || syscall(SYS_setresuid, cred->uid, cred->uid, cred->uid) < 0
            || syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
            setup->execErrno = errno;
            syscall(SYS_exit, 127);
        }
    }
    // After the credentials: the kernel clears the parent-death signal when they change.
    if (setup->deathSignal) {
        syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (syscall(SYS_getppid) != setup->parentPid)
            syscall(SYS_exit, 127); // the parent already went away
    }
    if (syscall(SYS_dup2, setup->input >= 0 ? setup->input : setup->devNull, 0) < 0
        || (setup->discardOutput && syscall(SYS_dup2, setup->devNull, 1) < 0)) {
        setup->execErrno = errno;
        syscall(SYS_exit, 127);
    }
    int firstToClose = 3;
    // Set aside before descriptor 3 is replaced, should it be that one.
    const long fourth = setup->inheritFd4 == 3 ? syscall(SYS_fcntl, 3, F_DUPFD_CLOEXEC, 5) : setup->inheritFd4;
    if (setup->inheritFd4 >= 0 && fourth < 0) {
        setup->execErrno = errno;
        syscall(SYS_exit, 127);
    }
    if (setup->inheritFd >= 0) {
        // dup2 onto itself would keep O_CLOEXEC, so that case clears the flag.
        const long given = setup->inheritFd == 3 ? syscall(SYS_fcntl, 3, F_SETFD, 0)
                                                 : syscall(SYS_dup2, setup->inheritFd, 3);
        if (given < 0) {
            setup->execErrno = errno;
            syscall(SYS_exit, 127);
        }
        firstToClose = 4;
    }
    if (fourth >= 0) {
        const long given = fourth == 4 ? syscall(SYS_fcntl, 4, F_SETFD, 0) : syscall(SYS_dup2, fourth, 4);
        if (given < 0) {
            setup->execErrno = errno;
            syscall(SYS_exit, 127);
        }
        firstToClose = 5;
    }
    // Everything is opened with O_CLOEXEC; this also catches descriptors that
    // libraries opened without it.
    syscall(SYS_close_range, firstToClose, ~0U, 0);
    const unsigned long noSignals = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals);
    syscall(SYS_execve, setup->path, setup->argv, setup->envp);
    setup->execErrno = errno;
    syscall(SYS_exit, 127);
    return 127;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (std::string& t : texts)
        list.push_back(t.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

Error ChildProcess::spawn(const SpawnOptions& options, ChildProcess& child)
{
    const auto fail = [&](int err) { return Error("fork/exec " + options.path + ": " + errnoText(err)); };

    std::vector<std::string> argvTexts{options.path};
    argvTexts.insert(argvTexts.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = pointers(argvTexts);
    std::vector<std::string> envTexts = options.env.value_or(std::vector<std::string>{});
    std::vector<char*> envp = pointers(envTexts);

    UniqueFD devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.isValid())
        return fail(errno);

    // The input is in the pipe before the child starts, and the pipe's end is
    // the child's only writer-side view: it reads the text, then end of file.
    UniqueFD inputRead;
    if (options.input) {
        if (options.input->size() > maxChildInput)
            return Error("fork/exec " + options.path + ": standard input of " + std::to_string(options.input->size())
                         + " bytes is longer than " + std::to_string(maxChildInput));
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0)
            return fail(errno);
        inputRead.reset(ends[0]);
        UniqueFD inputWrite(ends[1]);
        fcntl(inputWrite.get(), F_SETPIPE_SZ, static_cast<int>(maxChildInput));
        fcntl(inputWrite.get(), F_SETFL, O_NONBLOCK);
        size_t written = 0;
        while (written < options.input->size()) {
            const ssize_t n = ::write(inputWrite.get(), options.input->data() + written, options.input->size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail(n < 0 ? errno : EIO);
            written += static_cast<size_t>(n);
        }
    }

    ChildSetup setup{options.path.c_str(), argv.data(), options.env ? envp.data() : environ,
                     devNull.get(), inputRead.isValid() ? inputRead.get() : -1, options.inheritFd, options.inheritFd4, getpid(), options.killWithParentThread, options.discardOutput,
                     options.credentials ? &*options.credentials : nullptr, 0};

    constexpr size_t stackSize = 64 * 1024;
    auto stack = std::make_unique<char[]>(stackSize);

    // Block every signal in this thread so that no handler of the program runs
    // in the child before it has reset the dispositions.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = __clone(childMain, stack.get() + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int cloneErrno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (pid < 0)
        return fail(cloneErrno);
    if (setup.execErrno != 0) {
        int wstatus;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return fail(setup.execErrno);
    }

    ChildProcess started;
    started.pid_ = pid;
    // The child is not reaped yet, so its pid cannot have been reused.
    started.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    child = std::move(started);
    return {};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_.exchange(false))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        killAndReap();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        reaped_ = other.reaped_.exchange(false);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    killAndReap();
}

void ChildProcess::killAndReap()
{
    if (pid_ > 0 && !reaped_) {
        kill();
        ExitStatus ignored;
        wait(ignored);
    }
    pid_ = -1;
}

void ChildProcess::kill() const
{
    if (pidfd_.isValid())
        syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    else if (pid_ > 0 && !reaped_)
        ::kill(pid_, SIGKILL);
}

Error ChildProcess::wait(ExitStatus& status)
{
    if (pid_ <= 0 || reaped_)
        return Error("wait: no child process");
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED)) < 0 && errno == EINTR) {
    }
    if (rc < 0)
        return Error("wait: " + errnoText(errno));
    reaped_ = true;
    status = ExitStatus{};
    if (info.si_code == CLD_EXITED) {
        status.exited = true;
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
        status.coreDumped = info.si_code == CLD_DUMPED;
    }
    return {};
}

} // namespace kl
