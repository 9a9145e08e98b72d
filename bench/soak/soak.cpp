// Soak of the real service in a sandbox like the whole-binary tests: a fake
// launcher that by turns holds the device, dies at once or hangs; a fake
// camera that by turns answers, refuses, answers slowly or hands out another
// stream address; applications that open and close the device at random;
// event storms that overflow the kernel's queue while the service is stopped;
// SIGKILLs of the launcher. Checked every second: a launcher runs (or was
// started within 20 s) whenever an application has held the device for 20 s,
// none runs 70 s after the last one left, no child of the service stays a
// zombie; at the end no line carries the camera's password. Prints the
// figures of the service's memory, descriptors and threads (first, last,
// largest).
//
// usage: kinolink-soak SECONDS [SEED]
// Exit status 0 when every check held.
#include "core/testing/captured_process.h"
#include "core/testing/free_port.h"
#include "core/testing/service_sandbox.h"
#include "core/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kl::UniqueFD;
using kl::testing::CapturedProcess;
using kl::testing::ServiceSandbox;

const std::string password = "soak-Pw-5ecret";

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as its number; -1 when gone.
long statusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

long countEntries(const std::string& dir)
{
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return -1;
    long n = 0;
    while (const dirent* e = readdir(d.get()))
        n += e->d_name[0] != '.';
    return n;
}

// The process's state letter and parent; ' ' when gone.
char stateOf(pid_t pid, pid_t* parent = nullptr)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return ' ';
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return ' ';
    if (parent)
        *parent = std::atoi(line.c_str() + close + 4);
    return line[close + 2];
}

struct Figure {
    long first = -1, last = -1, max = -1;
    void add(long v)
    {
        if (v < 0)
            return;
        if (first < 0)
            first = v;
        last = v;
        max = std::max(max, v);
    }
};

class Soak {
public:
    Soak(int seconds, unsigned seed) : seconds_(seconds), rng_(seed) {}

    int run()
    {
        std::string why;
        if (!ServiceSandbox::available(why)) {
            std::printf("soak: cannot make a sandbox: %s\n", why.c_str());
            return 2;
        }
        setLauncherMode("hold");
        // The stream program writes through the descriptor 3 it inherits; "hang" is one that never gets a frame.
        sandbox_.setProgram(kl::testing::streamProgramPath,
                            "echo $$ >>" + sandbox_.dir() + "/launcher.pids\n"
                            "mode=$(/usr/bin/cat " + sandbox_.dir() + "/launcher-mode)\n"
                            "[ \"$mode\" = die ] && exit 1\n"
                            "exec /usr/bin/sleep infinity");
        cameraPort_ = kl::testing::freeLoopbackPort();
        startCamera({});
        sandbox_.setSettings("[kinolink]\nCameraIP = 127.0.0.1:" + std::to_string(cameraPort_) +
                             "\nCameraUsername = admin\nCameraPassword = " + password + "\n");
        service_ = sandbox_.start(KINOLINK_BINARY, {"camera"});
        if (!service_->waitForOutput("onvifCheck ok", 60s)) {
            std::printf("soak: the service never found the camera\n%s", service_->output().c_str());
            return 1;
        }
        device_ = sandbox_.inside(*service_, "/dev/video10");

        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds_);
        lastClose_ = start;
        auto nextApp = start, nextCamera = start + 20s, nextLauncherMode = start + 15s, nextStorm = start + 40s,
             nextKill = start + 30s;
        while (Clock::now() < end) {
            const auto now = Clock::now();
            if (now >= nextApp) {
                toggleApplication();
                nextApp = now + std::chrono::milliseconds(pick(300, 8000));
                // Now and then a long quiet spell, for the stop after the last close.
                if (pick(0, 25) == 0) {
                    closeAll();
                    nextApp = now + std::chrono::seconds(pick(75, 110));
                }
            }
            if (now >= nextCamera) {
                changeCamera();
                nextCamera = now + std::chrono::seconds(pick(20, 60));
            }
            if (now >= nextLauncherMode) {
                static const char* modes[] = {"hold", "hold", "hold", "die", "hang"};
                setLauncherMode(modes[pick(0, 4)]);
                nextLauncherMode = now + std::chrono::seconds(pick(10, 40));
            }
            if (now >= nextStorm) {
                storm();
                nextStorm = now + std::chrono::seconds(pick(60, 180));
            }
            if (now >= nextKill) {
                killLauncher();
                nextKill = now + std::chrono::seconds(pick(30, 120));
            }
            check();
            std::this_thread::sleep_for(1s);
        }
        closeAll();
        service_->signal(SIGTERM);
        const bool clean = service_->wait(60s).success();
        camera_->signal(SIGTERM);
        const std::string out = service_->output();
        if (out.find(password) != std::string::npos)
            violation("the camera's password is in the service's output");
        if (!clean)
            violation("SIGTERM did not end the service with status 0");
        report(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        return violations_ == 0 ? 0 : 1;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    void setLauncherMode(const std::string& mode)
    {
        std::ofstream(sandbox_.dir() + "/launcher-mode.new") << mode << "\n";
        std::rename((sandbox_.dir() + "/launcher-mode.new").c_str(), (sandbox_.dir() + "/launcher-mode").c_str());
        launcherMode_ = mode;
    }

    void startCamera(const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv{FAKE_CAMERA, "--port", std::to_string(cameraPort_), "--user", "admin",
                                      "--password", password, "--stream-uri", streamUri_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        camera_ = std::make_unique<CapturedProcess>(argv);
        camera_->waitForOutput("listening on", 20s);
    }

    // Answers, refuses, answers slowly or hands out another stream address.
    void changeCamera()
    {
        camera_->signal(SIGTERM);
        camera_->wait(20s);
        switch (pick(0, 3)) {
        case 0: startCamera({}); break;
        case 1: startCamera({"--misbehave", "*=status:503"}); break;
        case 2: startCamera({"--misbehave", "GetStreamUri=slow:3000"}); break;
        default: {
            const std::string uri = "rtsp://127.0.0.1:8554/stream" + std::to_string(pick(1, 3));
            if (uri != streamUri_)
                lastUriChange_ = Clock::now();
            streamUri_ = uri;
            startCamera({});
            break;
        }
        }
        ++cameraChanges_;
    }

    void toggleApplication()
    {
        if (!apps_.empty() && (apps_.size() >= 3 || pick(0, 1) == 0)) {
            apps_.pop_back();
            ++closes_;
            if (apps_.empty())
                lastClose_ = Clock::now();
            return;
        }
        UniqueFD fd(::open(device_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.isValid())
            return;
        if (apps_.empty())
            heldSince_ = Clock::now();
        apps_.push_back(std::move(fd));
        ++opens_;
    }

    void closeAll()
    {
        if (apps_.empty())
            return;
        apps_.clear();
        lastClose_ = Clock::now();
    }

    // More events than the kernel's queue holds while the service is stopped.
    void storm()
    {
        ::kill(service_->pid(), SIGSTOP);
        for (int i = 0; i < 20000; ++i)
            UniqueFD(::open(device_.c_str(), O_RDONLY | O_CLOEXEC));
        ::kill(service_->pid(), SIGCONT);
        if (apps_.empty())
            lastClose_ = Clock::now();
        ++storms_;
    }

    // The launchers that run, children of the service.
    std::vector<pid_t> launchers()
    {
        std::vector<pid_t> out;
        for (const std::string& l : sandbox_.fileLines("launcher.pids")) {
            const pid_t pid = std::atoi(l.c_str());
            pid_t parent = 0;
            const char state = stateOf(pid, &parent);
            if (state != ' ' && state != 'Z' && parent == service_->pid())
                out.push_back(pid);
        }
        return out;
    }

    void killLauncher()
    {
        const auto running = launchers();
        if (running.empty())
            return;
        ::kill(running.back(), SIGKILL);
        ++kills_;
    }

    void violation(const std::string& what)
    {
        ++violations_;
        if (violations_ <= 20)
            std::printf("soak: FAIL at %llds: %s\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0_).count()),
                        what.c_str());
    }

    void check()
    {
        const auto now = Clock::now();
        const pid_t pid = service_->pid();
        if (stateOf(pid) == ' ') {
            violation("the service ended");
            return;
        }
        rss_.add(statusField(pid, "VmRSS"));
        threads_.add(statusField(pid, "Threads"));
        fds_.add(countEntries("/proc/" + std::to_string(pid) + "/fd"));

        // A launcher that dies at once shows only as a new start.
        const size_t starts = sandbox_.fileLines("launcher.pids").size();
        const bool running = !launchers().empty();
        if (running || starts != startsSeen_) {
            startsSeen_ = starts;
            lastRunning_ = now;
        }
        // Held for a while (a first check, a 5 s wait after a failed launcher, a
        // storm on a slow machine): a launcher runs or has just been started.
        if (!apps_.empty() && now - heldSince_ > 20s && now - lastRunning_ > 20s)
            violation("an application has held the device for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - heldSince_).count()) +
                      " s and no launcher ran for 20 s (launcher mode " + launcherMode_ + ")");
        // A new stream address restarts a running launcher, which re-arms the
        // timer: the service learns it within a minute, and stops a minute later.
        if (apps_.empty() && now - lastClose_ > 70s && now - lastUriChange_ > 130s && running)
            violation("a launcher runs 70 s after the last application left");

        // Zombies: a child of the service that stays one for more than a check.
        std::vector<pid_t> zombies;
        for (const std::string& l : sandbox_.fileLines("launcher.pids")) {
            const pid_t p = std::atoi(l.c_str());
            pid_t parent = 0;
            if (stateOf(p, &parent) == 'Z' && parent == pid)
                zombies.push_back(p);
        }
        for (const pid_t z : zombies)
            if (std::find(zombies_.begin(), zombies_.end(), z) != zombies_.end())
                violation("launcher " + std::to_string(z) + " stays a zombie");
        zombies_ = zombies;
    }

    void report(long long seconds)
    {
        std::printf("soak: %lld s, %d opens, %d closes, %d storms of 20000 open/close pairs, %d launcher kills, "
                    "%d camera changes, %zu launcher starts\n",
                    seconds, opens_, closes_, storms_, kills_, cameraChanges_, startsSeen_);
        std::printf("soak: service RSS kB first %ld last %ld max %ld; descriptors first %ld last %ld max %ld; "
                    "threads first %ld last %ld max %ld\n",
                    rss_.first, rss_.last, rss_.max, fds_.first, fds_.last, fds_.max, threads_.first, threads_.last,
                    threads_.max);
        std::printf("soak: %d violation(s): %s\n", violations_, violations_ == 0 ? "PASS" : "FAIL");
    }

    const int seconds_;
    std::mt19937 rng_;
    const Clock::time_point t0_ = Clock::now();
    ServiceSandbox sandbox_;
    std::unique_ptr<CapturedProcess> camera_;
    std::unique_ptr<CapturedProcess> service_;
    int cameraPort_ = 0;
    std::string device_;
    std::string launcherMode_;
    std::vector<UniqueFD> apps_;
    std::string streamUri_ = "rtsp://127.0.0.1:8554/stream1";
    Clock::time_point heldSince_, lastClose_, lastRunning_, lastUriChange_;
    size_t startsSeen_ = 0;
    std::vector<pid_t> zombies_;
    Figure rss_, fds_, threads_;
    int opens_ = 0, closes_ = 0, storms_ = 0, kills_ = 0, cameraChanges_ = 0, violations_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: %s SECONDS [SEED]\n", argv[0]);
        return 2;
    }
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::random_device{}();
    std::printf("soak: %s s, seed %u\n", argv[1], seed);
    return Soak(std::atoi(argv[1]), seed).run();
}
