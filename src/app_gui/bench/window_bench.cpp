// Measures one window program under the current X display: the time from
// starting it to its first top-level window being mapped and to that window
// showing drawn content; then its CPU use while the window stays open and
// untouched, from one second after the first frame on.
// usage: gui_window_bench [--idle SECONDS] -- COMMAND [ARGS...]
// prints: mapped_ms=… painted_ms=… idle_cpu_pct=…

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Time on a CPU of each thread of a process, in nanoseconds.
std::map<std::string, long long> threadNanos(pid_t pid)
{
    std::map<std::string, long long> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        long long onCpu = 0;
        if (in >> onCpu)
            out[task.path().filename()] = onCpu;
    }
    return out;
}

// utime + stime of the whole process, ended threads included, in seconds.
double processSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds used over `seconds`: exact per thread while the threads stay the
// same, else from the process's totals (10 ms steps).
double cpuOver(pid_t pid, int seconds)
{
    const auto threadsBefore = threadNanos(pid);
    const double processBefore = processSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto threadsAfter = threadNanos(pid);
    const double processAfter = processSeconds(pid);
    long long nanos = 0;
    for (const auto& [tid, before] : threadsBefore) {
        const auto after = threadsAfter.find(tid);
        if (after == threadsAfter.end())
            return processAfter - processBefore;
        nanos += after->second - before;
    }
    for (const auto& [tid, after] : threadsAfter)
        if (!threadsBefore.contains(tid))
            nanos += after;
    return static_cast<double>(nanos) / 1e9;
}

// The window's pixels, or empty when it cannot be read.
std::vector<unsigned long> grab(Display* d, Window w)
{
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)
        return {};
    XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    if (!image)
        return {};
    std::vector<unsigned long> pixels;
    pixels.reserve(static_cast<size_t>(a.width * a.height));
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
}

// Drawn text has anti-aliased edges: many colours, where a cleared window has one.
bool showsContent(const std::vector<unsigned long>& pixels)
{
    std::set<unsigned long> colours;
    for (unsigned long p : pixels) {
        colours.insert(p);
        if (colours.size() >= 16)
            return true;
    }
    return false;
}

int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int idleSeconds = 10;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: %s [--idle SECONDS] -- COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    if (posix_spawnp(&pid, argv[i], &actions, nullptr, argv + i, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[i]);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    // The first top-level window that gets mapped.
    Window window = 0;
    double mapped = -1;
    const int fd = ConnectionNumber(d);
    while (!window && msSince(start) < 30000) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify && e.xmap.event == root && !e.xmap.override_redirect && !window) {
                window = e.xmap.window;
                mapped = msSince(start);
            }
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5);
    }
    if (!window) {
        kill(pid, SIGKILL);
        std::fprintf(stderr, "no window within 30 s\n");
        return 1;
    }

    double painted = -1;
    while (painted < 0 && msSince(start) < 30000) {
        if (showsContent(grab(d, window)))
            painted = msSince(start);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The open window left alone from one second after its first frame.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    double idle = -1;
    if (idleSeconds > 0) {
        idle = 100.0 * cpuOver(pid, idleSeconds) / idleSeconds;
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    XCloseDisplay(d);
    std::printf("mapped_ms=%.1f painted_ms=%.1f idle_cpu_pct=%.3f\n", mapped, painted, idle);
    return 0;
}
