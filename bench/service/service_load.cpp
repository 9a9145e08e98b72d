// The running service under load and at rest, in a sandbox like the
// whole-binary tests: a storm of opens and closes of another node in the
// watched directory (service CPU per event, side by side with
// `inotifywait -m` on the same storm), and idle RSS and context switches.
#include "core/testing/captured_process.h"
#include "core/testing/service_sandbox.h"
#include "app_streaming/device_users.h"
#include "core/unique_fd.h"

#include <sys/wait.h>
#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The scan of the device's users (at the timer's check and after lost
// events) over this machine's process table with `extra` more processes,
// each with its standard descriptors; this process holds the device.
void scanCost(int extra)
{
    char device[] = "/tmp/kl-scan-XXXXXX";
    kl::UniqueFD held(mkostemp(device, O_CLOEXEC));
    std::vector<pid_t> sleepers;
    for (int i = 0; i < extra; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0)
            sleepers.push_back(pid);
    }
    std::this_thread::sleep_for(1s); // every child has become sleep
    std::vector<double> ms;
    kl::DeviceUsers users;
    for (int i = 0; i < 30; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        kl::scanDeviceUsers("/proc", device, 0, users);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("device users scan: %d processes, %d holding the device; median %.2f ms, max %.2f ms over %zu scans\n",
                users.scanned, users.applications, ms[ms.size() / 2], ms.back(), ms.size());
    for (const pid_t pid : sleepers)
        kill(pid, SIGKILL);
    for (const pid_t pid : sleepers)
        waitpid(pid, nullptr, 0);
    unlink(device);
}
using kl::testing::CapturedProcess;

// User + system CPU of a whole process, in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Waits until the process's CPU time stops growing, that is, it has drained its events.
double settledCpu(pid_t pid)
{
    double last = cpuSeconds(pid);
    for (;;) {
        std::this_thread::sleep_for(300ms);
        const double now = cpuSeconds(pid);
        if (now == last)
            return now;
        last = now;
    }
}

void storm(const std::string& node, int pairs)
{
    for (int i = 0; i < pairs; ++i)
        ::close(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
}

long statusField(pid_t pid, const std::string& task, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + task + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return 0;
}

long voluntarySwitches(pid_t pid)
{
    long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                total += statusField(pid, std::string("/task/") + e->d_name, "voluntary_ctxt_switches:");
        closedir(d);
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;

    CapturedProcess camera({FAKE_CAMERA, "--port", "0", "--stream-uri", "rtsp://127.0.0.1:8554/cam"});
    if (!camera.waitForOutput("listening on")) {
        std::fprintf(stderr, "fake camera did not start\n");
        return 1;
    }
    std::smatch m;
    const std::string cameraOut = camera.output();
    std::regex_search(cameraOut, m, std::regex("listening on (\\S+)"));

    kl::testing::ServiceSandbox sandbox;
    sandbox.setSettings("[kinolink]\nCameraIP = " + m[1].str() + "\nCameraPassword = secret\n");
    sandbox.addSetup("mknod -m 666 /dev/other c 1 3");
    auto app = sandbox.start(KINOLINK_BINARY, {"camera"});
    if (!app->waitForOutput("onvifCheck ok")) {
        std::fprintf(stderr, "service did not start:\n%s", app->output().c_str());
        return 1;
    }
    const pid_t pid = app->pid();
    const std::string dev = sandbox.inside(*app, "/dev");

    // Idle, after the first timer check at 10 s.
    std::this_thread::sleep_for(11s);
    const long switchesBefore = voluntarySwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long switches = voluntarySwitches(pid) - switchesBefore;
    const long rss = statusField(pid, "", "VmRSS:");

    // The storm against the service.
    const double before = settledCpu(pid);
    storm(dev + "/other", pairs);
    const double serviceCpu = settledCpu(pid) - before;

    // The same storm against inotifywait on the same directory.
    CapturedProcess watcher({"/usr/bin/inotifywait", "-m", "-q", "-e", "open,close", dev});
    std::this_thread::sleep_for(500ms);
    const double wBefore = settledCpu(watcher.pid());
    storm(dev + "/other", pairs);
    const double watcherCpu = settledCpu(watcher.pid()) - wBefore;
    watcher.signal(SIGTERM);
    (void)watcher.wait();

    app->signal(SIGTERM);
    (void)app->wait();
    camera.signal(SIGTERM);
    (void)camera.wait();

    const double events = 2.0 * pairs;
    std::printf("storm: %d open/close pairs of another node in the watched directory (%.0f events)\n", pairs, events);
    std::printf("  kinolink    : %.3f s CPU, %.2f us per event\n", serviceCpu, serviceCpu / events * 1e6);
    std::printf("  inotifywait : %.3f s CPU, %.2f us per event\n", watcherCpu, watcherCpu / events * 1e6);
    std::printf("  ratio       : %.2fx (target <= 1.0x)\n", watcherCpu > 0 ? serviceCpu / watcherCpu : 0.0);
    std::printf("idle: RSS %ld kB, %ld voluntary context switches in %d s (%.1f per minute)\n", rss, switches,
                idleSeconds, switches * 60.0 / idleSeconds);
    scanCost(2000);
    return 0;
}
