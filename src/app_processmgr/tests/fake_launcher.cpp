// Stands in for a supervised program in tests. Its environment is not the
// test's, so everything goes through files named after argument zero:
// - <argv0>.log: one record per run (run number, pid, the monotonic clock's
//   nanoseconds at its start, arguments, environment, open descriptors,
//   standard input with its line ends as "\n"), appended before anything else
//   happens;
// - <argv0>.events: a FIFO the test reads; "started <run> <pid>" once the record is written;
// - <argv0>.control: line <run number> says what this run does, the last line
//   also for later runs: "hold", "exit N", "crash", optionally after "sleep MS".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> openDescriptors()
{
    std::vector<std::string> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return out;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == own)
            continue;
        char target[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        out.push_back(name + "\t" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    }
    closedir(dir);
    return out;
}

void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Standard input up to its end (the null device or the supervisor's pipe), one line.
std::string readInput()
{
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    std::string escaped;
    for (const char c : text)
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return escaped;
}

// Appends this run's record and returns its number (0 for the first run).
int record(const std::string& base, int argc, char** argv, char** envp, const std::vector<std::string>& fds,
           long long startedNs)
{
    const int fd = open((base + ".log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    flock(fd, LOCK_EX);
    int run = 0;
    {
        std::ifstream in(base + ".log");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("run\t", 0) == 0)
                ++run;
    }
    std::ostringstream out;
    out << "run\t" << run << "\t" << getpid() << "\t" << startedNs << "\n";
    for (int i = 0; i < argc; ++i)
        out << "arg\t" << argv[i] << "\n";
    for (char** e = envp; *e; ++e)
        out << "env\t" << *e << "\n";
    for (const std::string& f : fds)
        out << "fd\t" << f << "\n";
    out << "input\t" << readInput() << "\n";
    out << "end\n";
    writeAll(fd, out.str());
    flock(fd, LOCK_UN);
    close(fd);
    return run;
}

std::string controlLine(const std::string& base, int run)
{
    std::ifstream in(base + ".control");
    std::string line, chosen = "hold";
    for (int i = 0; std::getline(in, line); ++i) {
        chosen = line;
        if (i == run)
            break;
    }
    return chosen;
}

void sleepMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char** argv, char** envp)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now); // the supervisor's steady clock
    const std::vector<std::string> fds = openDescriptors(); // before this program opens anything
    const std::string base = argv[0];
    const int run = record(base, argc, argv, envp, fds, now.tv_sec * 1000000000LL + now.tv_nsec);

    const int events = open((base + ".events").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (events >= 0) {
        writeAll(events, "started " + std::to_string(run) + " " + std::to_string(getpid()) + "\n");
        close(events);
    }

    std::istringstream words(controlLine(base, run));
    std::string word;
    while (words >> word) {
        if (word == "sleep") {
            long ms = 0;
            words >> ms;
            sleepMs(ms);
        } else if (word == "exit") {
            int code = 0;
            words >> code;
            return code;
        } else if (word == "crash") {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
        } else {
            break;
        }
    }
    for (;;)
        pause(); // "hold": until killed
}
