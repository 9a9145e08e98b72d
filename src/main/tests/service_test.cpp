// The streaming service as a whole: the real binary in a sandbox with fake
// module tools, a fake launcher and a /dev of its own.
#include "core/testing/captured_process.h"
#include "core/testing/free_port.h"
#include "core/testing/service_sandbox.h"
#include "core/unique_fd.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

namespace kl {
namespace {

using testing::logMessages;
using testing::ServiceSandbox;

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { KL_REQUIRE_SANDBOX(); }
    ServiceSandbox sandbox_;
};

const std::string loadLine = "modprobe [v4l2loopback][video_nr=10][card_label=\"rtsp camera\"][exclusive_caps=1]";

TEST_F(ServiceTest, ReloadsTheModuleBeforeAnythingElse)
{
    auto app = sandbox_.start(KINOLINK_BINARY, {"camera"});
    ASSERT_TRUE(app->waitForOutput("file watcher started")) << app->output();
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
    EXPECT_EQ(sandbox_.fileLines("kmod.log"), (std::vector<std::string>{"rmmod [v4l2loopback]", loadLine}));
}

TEST_F(ServiceTest, ModuleNotLoadedIsNoFailure)
{
    sandbox_.setProgram("/sbin/rmmod", "echo 'rmmod: ERROR: Module v4l2loopback is not currently loaded' >&2\nexit 1");
    auto app = sandbox_.start(KINOLINK_BINARY, {"camera"});
    ASSERT_TRUE(app->waitForOutput("file watcher started")) << app->output();
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
    for (const std::string& m : logMessages(app->output()))
        EXPECT_FALSE(m.starts_with("ERRO kmod") || m.starts_with("WARN kmod")) << m;
}

TEST_F(ServiceTest, FailingLoadEndsTheStartAfterTenAttempts)
{
    sandbox_.setProgram("/sbin/modprobe", "{ printf 'modprobe '; echo; } >>" + sandbox_.dir() + "/kmod.log\nexit 1");
    auto app = sandbox_.start(KINOLINK_BINARY, {"camera"});
    const ExitStatus status = app->wait(std::chrono::seconds(120));
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    const std::vector<std::string> calls = sandbox_.fileLines("kmod.log");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "modprobe "), 10);

    const auto lines = testing::splitLines(app->output());
    const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return std::regex_match(l, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error: restart retry count exceeded)"));
    });
    ASSERT_NE(failure, lines.end()) << app->output();
    const auto messages = logMessages(app->output());
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "ERRO kmod /sbin/modprobe exit ret=1, err=exit status 1"),
              10);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
              (std::vector<std::string>{"INFO root shutdown requested", "INFO root app finished"}));
    EXPECT_EQ(logMessages(std::string(failure->begin(), failure->end())).size(), 0u);
    // The failure line precedes the shutdown lines.
    const auto shutdown = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.find("shutdown requested") != std::string::npos; });
    EXPECT_LT(failure - lines.begin(), shutdown - lines.begin());
}

TEST_F(ServiceTest, LoadModuleFalseLeavesTheModuleAsItIs)
{
    sandbox_.setSettings("[kinolink]\nCameraIP = 127.0.0.1:9\nLoadModule = false\n");
    auto app = sandbox_.start(KINOLINK_BINARY, {"camera"});
    ASSERT_TRUE(app->waitForOutput("file watcher started")) << app->output();
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
    EXPECT_TRUE(sandbox_.fileLines("kmod.log").empty());
    const auto messages = logMessages(app->output());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "INFO kmod LoadModule is false: v4l2loopback is left as it is"),
              messages.end());
}

// keep_format holds the device's format while the service runs, and the
// service gives it back at its end: a device nobody writes must not offer
// capture without a format. One that an earlier run left set is cleared
// before the format is set, which it would otherwise freeze.
TEST_F(ServiceTest, TheDeviceKeepsItsFormatWhileTheServiceRunsAndNotAfter)
{
    for (const char* left : {"0", "1"}) {
        ServiceSandbox sandbox;
        const std::string keepFormat = sandbox.dir() + "/keep_format";
        std::ofstream(keepFormat) << left << "\n";
        sandbox.addSetup("export KL_FAKE_V4L2_KEEP_FORMAT=" + keepFormat);
        auto app = sandbox.start(KINOLINK_BINARY, {"camera"});
        ASSERT_TRUE(app->waitForOutput("file watcher started")) << app->output();
        EXPECT_EQ(sandbox.fileLines("keep_format"), std::vector<std::string>{"1"}) << "left " << left;
        app->signal(SIGTERM);
        EXPECT_TRUE(app->wait().success()) << app->output();
        EXPECT_EQ(sandbox.fileLines("keep_format"), std::vector<std::string>{"0"}) << "left " << left;

        // The sandbox shares this machine's /sys: the module loaded here, if any.
        std::string version;
        if (!std::getline(std::ifstream("/sys/module/v4l2loopback/version"), version) || version.empty())
            version = "0.12 or older";
        const auto messages = logMessages(app->output());
        const bool cleared = std::find(messages.begin(), messages.end(),
                                       "INFO device /dev/video10 (v4l2loopback " + version +
                                           "): keep_format was left set, clearing it") != messages.end();
        EXPECT_EQ(cleared, std::string(left) == "1") << app->output();
        EXPECT_NE(std::find(messages.begin(), messages.end(), "INFO device v4l2loopback " + version), messages.end())
            << app->output();
    }
}

TEST_F(ServiceTest, MissingDeviceDirectoryFailsTheStart)
{
    sandbox_.setSettings("[kinolink]\nCameraIP = 127.0.0.1:9\nDstDevice = /dev/missing/video10\n");
    auto app = sandbox_.start(KINOLINK_BINARY, {"camera"});
    const ExitStatus status = app->wait();
    EXPECT_EQ(status.exitCode(), 1);
    EXPECT_TRUE(std::regex_search(app->output(),
                                  std::regex(R"(\d\d:\d\d:\d\d error: open failed, err=open /dev/missing/video10: )"
                                             "no such file or directory\n")))
        << app->output();
    const auto messages = logMessages(app->output());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "INFO root app finished"), messages.end());
}

// "--help", "-h" and "--version" answer on standard output and touch
// nothing: no module step, no log line, not even the settings.
TEST_F(ServiceTest, HelpAndVersionAnswerAndTouchNothing)
{
    const struct {
        const char* argument;
        std::string output;
    } cases[] = {
        {"--help", "usage: kinolink [gui] "},
        {"-h", "usage: kinolink [gui] "},
        {"--version", "kinolink 0."},
    };
    for (const auto& c : cases) {
        ServiceSandbox sandbox;
        sandbox.setSettings("[kinolink\n"); // a file that would be warned about, were it read
        auto app = sandbox.start(KINOLINK_BINARY, {c.argument, "camera"});
        const ExitStatus status = app->wait();
        EXPECT_EQ(status.exitCode(), 0) << c.argument << ": " << app->output();
        EXPECT_TRUE(app->output().starts_with(c.output)) << c.argument << ": " << app->output();
        EXPECT_TRUE(logMessages(app->output()).empty()) << c.argument << ": " << app->output();
        EXPECT_TRUE(sandbox.fileLines("kmod.log").empty()) << c.argument;
    }
}

// Started by another user, the service says at once that it needs root,
// before any module step.
TEST_F(ServiceTest, TheServiceOfAnotherUserSaysItNeedsRoot)
{
    auto app = sandbox_.start("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups", KINOLINK_BINARY, "gu"});
    const ExitStatus status = app->wait();
    EXPECT_EQ(status.exitCode(), 1) << app->output();
    EXPECT_TRUE(std::regex_search(app->output(), std::regex(R"(\d\d:\d\d:\d\d error: the streaming service needs root )")))
        << app->output();
    EXPECT_TRUE(sandbox_.fileLines("kmod.log").empty());
    for (const std::string& m : logMessages(app->output()))
        EXPECT_FALSE(m.find(" kmod ") != std::string::npos || m.starts_with("ERRO")) << m;
}

// The service against the fake ONVIF camera: what reaches the launcher.
class CameraServiceTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped())
            return;
        camera_ = std::make_unique<testing::CapturedProcess>(std::vector<std::string>{
            FAKE_CAMERA, "--port", "0", "--user", "admin", "--password", "p@ss:w", "--stream-uri",
            "rtsp://127.0.0.1:8554/Streaming/Channels/101", "--frame-rate-limit", "12"});
        ASSERT_TRUE(camera_->waitForOutput("\n")) << camera_->output();
        std::smatch m;
        const std::string out = camera_->output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"))) << out;
        settings_ = "[kinolink]\nCameraIP = " + m[1].str() + "\nCameraUsername = admin\nCameraPassword = p@ss:w\n";
        sandbox_.setSettings(settings_);
    }
    void TearDown() override
    {
        if (camera_)
            camera_->signal(SIGTERM);
    }

    // Starts the service and waits until it knows the camera's stream.
    std::unique_ptr<testing::CapturedProcess> startService() { return startService(sandbox_); }
    static std::unique_ptr<testing::CapturedProcess> startService(ServiceSandbox& sandbox)
    {
        auto app = sandbox.start(KINOLINK_BINARY, {"camera"});
        EXPECT_TRUE(app->waitForOutput("onvifCheck ok")) << app->output();
        return app;
    }

    std::vector<pid_t> launcherPids() const { return launcherPids(sandbox_); }
    static std::vector<pid_t> launcherPids(const ServiceSandbox& sandbox)
    {
        std::vector<pid_t> pids;
        for (const std::string& l : sandbox.fileLines("launcher.pids"))
            pids.push_back(std::stoi(l));
        return pids;
    }
    // Waits (bounded) until the launcher has started `n` times; the fake
    // launcher writes its pid after its whole record.
    bool waitForLaunchers(size_t n) const { return waitForLaunchers(sandbox_, n); }
    static bool waitForLaunchers(const ServiceSandbox& sandbox, size_t n)
    {
        for (int i = 0; i < 2000 && launcherPids(sandbox).size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return launcherPids(sandbox).size() >= n;
    }
    // Running, not a zombie waiting for whoever adopted it.
    // Waits (bounded) until `pid` has ended: an exiting process closes its
    // descriptors a moment before it becomes a zombie.
    static bool gone(pid_t pid)
    {
        for (int i = 0; i < 1000 && alive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !alive(pid);
    }
    static bool alive(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return false;
        const size_t close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
    }

    std::unique_ptr<testing::CapturedProcess> camera_;
    std::string settings_; // pointing at camera_
};

TEST_F(CameraServiceTest, OpenStartsTheLauncherWithTheCameraStreamAndTheTimerStopsIt)
{
    auto app = startService();
    const std::string device = sandbox_.inside(*app, "/dev/video10");
    UniqueFD fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());
    ASSERT_TRUE(waitForLaunchers(1)) << app->output();

    // The size, latency, the frame rate the camera's profile announces for a
    // stream without one, the stall limit, the first frame's window, the
    // placeholder's message and the link to the service as arguments, LANG=C
    // alone; the camera's URI with the configured credentials escaped only on
    // standard input; the device as descriptor 3, the service's own, which it
    // could write.
    const std::vector<std::string> log = sandbox_.fileLines("launcher.log");
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "[--size][1280x720][--latency][200][--rate][12][--stall][20000][--first-frame][20000]"
                      "[--message][connecting][--link][4]");
    EXPECT_EQ(log[1], "LANG=C");
    EXPECT_EQ(log[2], "--");
    EXPECT_EQ(log[3], "input [rtsp://admin:p%40ss%3Aw@127.0.0.1:8554/Streaming/Channels/101]");
    EXPECT_EQ(log[4], "fd 3 [/dev/video10]");
    EXPECT_EQ(log[5], "fd 3 written");
    const pid_t launcher = launcherPids().front();
    for (const char* file : {"cmdline", "environ"}) {
        std::ifstream in("/proc/" + std::to_string(launcher) + "/" + file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("p%40ss"), std::string::npos) << file;
        EXPECT_EQ(text.find("p@ss"), std::string::npos) << file;
    }
    EXPECT_EQ(app->output().find("p@ss:w"), std::string::npos) << "the password never reaches a log line";

    // An application that keeps the device open keeps the launcher across a
    // timer check; the service's descriptor and the launcher's copy of it are no users.
    ASSERT_TRUE(app->waitForOutput("running with clients, ref=1", std::chrono::seconds(90))) << app->output();
    EXPECT_TRUE(alive(launcher));

    // After the close, the next check stops it.
    fd.reset();
    ASSERT_TRUE(app->waitForOutput("stopping stream, ref=0", std::chrono::seconds(90))) << app->output();
    ASSERT_TRUE(app->waitForOutput("exited err=signal: killed, stderr=")) << app->output();
    EXPECT_EQ(launcherPids().size(), 1u) << "started once";
    EXPECT_EQ(app->output().find("corrected"), std::string::npos) << "the scan agreed with the count:\n" << app->output();

    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
    EXPECT_TRUE(gone(launcher));
}

// An application watches while the camera is down: every launcher fails at
// once. The checks keep it going, and once the camera is back the launcher
// runs again without the application reopening.
TEST_F(CameraServiceTest, AnApplicationWatchingThroughACameraOutageGetsTheStreamBack)
{
    const std::string down = sandbox_.dir() + "/camera-down";
    sandbox_.setProgram(testing::streamProgramPath, "echo $$ >>" + sandbox_.dir() + "/launcher.pids\n"
                                                    "[ -e " + down + " ] && exit 1\n"
                                                    "exec /usr/bin/sleep infinity");
    std::ofstream(down).put('\n');
    auto app = startService();
    UniqueFD fd(::open(sandbox_.inside(*app, "/dev/video10").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());

    // The first check (10 s after the start) and the next find the application
    // and no launcher holding the device.
    ASSERT_TRUE(app->waitForOutput("running with clients, ref=1", std::chrono::seconds(90))) << app->output();
    EXPECT_EQ(app->output().find("stopping stream"), std::string::npos) << app->output();
    const size_t failed = launcherPids().size();
    EXPECT_GE(failed, 2u) << "restarted while the camera was down";

    // The camera is back: within the supervisor's 5 s wait a launcher runs and stays.
    std::filesystem::remove(down);
    ASSERT_TRUE(waitForLaunchers(failed + 1)) << app->output();
    const pid_t launcher = launcherPids().at(failed);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(alive(launcher)) << app->output();

    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
}

// Browsers and call programs open the device again and again. While every
// launcher fails at once, those opens must not start it sooner than the
// supervisor's 5 s pause after each failed run: 50 applications opening the
// device in a loop once started it several times a second.
TEST_F(CameraServiceTest, OpensInALoopDuringAFailingStreamStartTheLauncherOncePerPause)
{
    using Clock = std::chrono::steady_clock;
    sandbox_.setProgram(testing::streamProgramPath, "echo $$ >>" + sandbox_.dir() + "/launcher.pids\nexit 1");
    auto app = startService();
    const std::string device = sandbox_.inside(*app, "/dev/video10");

    const Clock::time_point begin = Clock::now();
    std::string output;
    {
        std::atomic<bool> stop{false};
        std::vector<std::jthread> applications;
        for (int i = 0; i < 50; ++i)
            applications.emplace_back([&] {
                while (!stop) {
                    UniqueFD fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    fd.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(13));
        // What was logged up to now, taken before the end of the run is noted.
        output = app->output();
        stop = true;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    const auto messages = logMessages(output);
    const auto starts = std::count(messages.begin(), messages.end(), "DEBU p-streamWkr starting");
    const auto opens = std::count(messages.begin(), messages.end(), "DEBU streamMgr got command=Acquire");
    std::printf("launcher starts: %ld in %.1f s (%.2f a second) under %ld opens\n", static_cast<long>(starts), elapsed,
                starts / elapsed, static_cast<long>(opens));
    EXPECT_GE(opens, 100) << "the applications' opens reached the service";
    EXPECT_GE(starts, 2) << "the launcher is started again while applications hold the device";
    EXPECT_LE(starts, 1 + static_cast<long>(elapsed / 5)) << "at most one start per 5 s pause, in " << elapsed << " s";

    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
}

// Opens and closes flood the kernel's event queue while the service cannot
// read it, and the application leaves meanwhile: the count is corrected from
// who holds the device, and the next check stops the stream.
TEST_F(CameraServiceTest, LostDeviceEventsAreCorrectedFromWhoHoldsTheDevice)
{
    auto app = startService();
    const std::string device = sandbox_.inside(*app, "/dev/video10");
    UniqueFD fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());
    ASSERT_TRUE(waitForLaunchers(1)) << app->output();

    // Beyond the queue's 16384 events while the service is stopped.
    ASSERT_EQ(::kill(app->pid(), SIGSTOP), 0);
    for (int i = 0; i < 20000; ++i)
        UniqueFD(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    fd.reset();
    ASSERT_EQ(::kill(app->pid(), SIGCONT), 0);

    ASSERT_TRUE(app->waitForOutput("event queue overflow")) << app->output();
    ASSERT_TRUE(app->waitForOutput(" to 0\n")) << app->output();
    const auto messages = logMessages(app->output());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return std::regex_match(m, std::regex(R"(WARN streamMgr users of /dev/video10 corrected )"
                                                                      R"(from [1-9]\d* to 0)"));
                            }),
              1)
        << app->output();
    ASSERT_TRUE(app->waitForOutput("stopping stream, ref=0", std::chrono::seconds(90))) << app->output();
    ASSERT_TRUE(app->waitForOutput("exited err=signal: killed, stderr=")) << app->output();

    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
}

TEST_F(CameraServiceTest, StreamLatencyFromTheSettingsReachesTheLauncher)
{
    struct Case {
        const char* line;
        const char* argument;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"StreamLatency = 750", "[--latency][750]", {}},
        {"StreamLatency = 10001", "[--latency][200]",
         {"WARN root StreamLatency \"10001\" is not a whole number from 0 to 10000, using 200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ServiceSandbox sandbox;
        sandbox.setSettings(settings_ + c.line + "\n");
        auto app = startService(sandbox);
        UniqueFD fd(::open(sandbox.inside(*app, "/dev/video10").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.isValid());
        EXPECT_TRUE(waitForLaunchers(sandbox, 1)) << app->output();
        const std::vector<std::string> log = sandbox.fileLines("launcher.log");
        app->signal(SIGTERM);
        EXPECT_TRUE(app->wait().success());
        ASSERT_FALSE(log.empty()) << app->output();
        EXPECT_NE(log[0].find("[--size][1280x720]" + std::string(c.argument) + "[--rate]"), std::string::npos) << log[0];
        std::vector<std::string> warnings;
        for (const std::string& m : logMessages(app->output()))
            if (m.starts_with("WARN root StreamLatency"))
                warnings.push_back(m);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST_F(CameraServiceTest, ShutdownKillsAndReapsTheLauncherFirst)
{
    auto app = startService();
    UniqueFD fd(::open(sandbox_.inside(*app, "/dev/video10").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(waitForLaunchers(1)) << app->output();
    const pid_t launcher = launcherPids().front();
    app->signal(SIGTERM);
    const ExitStatus status = app->wait();
    fd.reset();
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_TRUE(gone(launcher));
    // The launcher's exit line comes before the end of the shutdown.
    const std::string out = app->output();
    EXPECT_LT(out.find("exited err=signal: killed"), out.find("app finished")) << out;
}

TEST_F(CameraServiceTest, LauncherDiesWithAKilledService)
{
    auto app = startService();
    UniqueFD fd(::open(sandbox_.inside(*app, "/dev/video10").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(waitForLaunchers(1)) << app->output();
    const pid_t launcher = launcherPids().front();
    app->signal(SIGKILL);
    (void)app->wait();
    fd.reset();
    EXPECT_TRUE(gone(launcher));
}

// The launcher parses what the network sends: it runs without root, without
// capabilities and without the group video. It writes the device through the
// descriptor the service opened, so the node keeps the mode udev gave it.
TEST_F(CameraServiceTest, TheLauncherRunsUnprivilegedAndWritesThroughTheServicesDescriptor)
{
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "this machine has no user nobody";
    const std::string nobodyUid = std::to_string(nobody->pw_uid), nobodyGid = std::to_string(nobody->pw_gid);
    const std::string fallbackLine = "INFO streaming user kinolink does not exist: the launcher runs as nobody";
    struct Case {
        const char* name;
        std::string setup; // run in the namespace, on its own copy of /etc
        std::string uid, gid, groups;
        bool fallbackLogged;
    };
    const Case cases[] = {
        {"without the user kinolink", "sed -i '/^kinolink:/d' /etc/passwd /etc/group", nobodyUid, nobodyGid, "", true},
        {"as kinolink",
         "sed -i '/^kinolink:/d' /etc/passwd /etc/group\n"
         "echo 'kinolink:x:64999:64998:kinolink:/var/lib/kinolink:/usr/sbin/nologin' >>/etc/passwd\n"
         "echo 'kinolink:x:64998:' >>/etc/group",
         "64999", "64998", "64998", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceSandbox sandbox;
        sandbox.setSettings(settings_);
        // Only root may open the node: the launcher must not need to.
        sandbox.addSetup("chmod 600 /dev/video10\n" + c.setup);
        auto app = startService(sandbox);
        const std::string device = sandbox.inside(*app, "/dev/video10");
        UniqueFD fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.isValid());
        ASSERT_TRUE(waitForLaunchers(sandbox, 1)) << app->output();
        struct stat st {};
        ASSERT_EQ(::stat(device.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the node is left as it was";
        const std::vector<std::string> log = sandbox.fileLines("launcher.log");
        EXPECT_NE(std::find(log.begin(), log.end(), "fd 3 written"), log.end()) << ::testing::PrintToString(log);

        std::map<std::string, std::string> status;
        for (const std::string& line : sandbox.fileLines("launcher.status")) {
            const size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            std::replace(value.begin(), value.end(), '\t', ' ');
            status[line.substr(0, colon)] = value;
        }
        const std::string none = "0000000000000000";
        EXPECT_EQ(status["Uid"], c.uid + " " + c.uid + " " + c.uid + " " + c.uid);
        EXPECT_EQ(status["Gid"], c.gid + " " + c.gid + " " + c.gid + " " + c.gid);
        EXPECT_EQ(status["Groups"], c.groups);
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(status[set], none) << set;
        EXPECT_EQ(status["NoNewPrivs"], "1");

        app->signal(SIGTERM);
        EXPECT_TRUE(app->wait().success());
        const auto messages = logMessages(app->output());
        EXPECT_EQ(std::count(messages.begin(), messages.end(), fallbackLine), c.fallbackLogged ? 1 : 0) << app->output();
    }
}

// A camera's answer decides the stream's address: a local file (or anything
// but RTSP) is refused with its scheme, gets no credentials, and no launcher
// starts for it.
TEST_F(ServiceTest, ACameraHandingOutALocalFileGetsNoLauncher)
{
    testing::CapturedProcess camera({FAKE_CAMERA, "--port", "0", "--user", "admin", "--password", "p@ss:w",
                                     "--stream-uri", "file:///etc/passwd"});
    ASSERT_TRUE(camera.waitForOutput("\n")) << camera.output();
    std::smatch m;
    const std::string listening = camera.output();
    ASSERT_TRUE(std::regex_search(listening, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"))) << listening;
    sandbox_.setSettings("[kinolink]\nCameraIP = " + m[1].str() + "\nCameraUsername = admin\nCameraPassword = p@ss:w\n");
    auto app = sandbox_.start(KINOLINK_BINARY, {"camera"});
    ASSERT_TRUE(app->waitForOutput("onvifCheck err=")) << app->output();
    UniqueFD fd(::open(sandbox_.inside(*app, "/dev/video10").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());
    ASSERT_TRUE(app->waitForOutput("invalid settings {srcUri: dstDev:/dev/video10}")) << app->output();
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
    camera.signal(SIGTERM);

    EXPECT_TRUE(sandbox_.fileLines("launcher.pids").empty()) << app->output();
    const auto messages = logMessages(app->output());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "ERRO onvif onvifCheck err=stream uri refused: its scheme \"file\" is not rtsp or rtsps"),
              messages.end())
        << app->output();
    EXPECT_EQ(app->output().find("p@ss"), std::string::npos);
    EXPECT_EQ(app->output().find("p%40ss"), std::string::npos);
}

// An application opens the device while the camera does not answer yet: it
// keeps it open, and once the ONVIF check succeeds the launcher starts for it.
TEST_F(CameraServiceTest, AnApplicationThatOpenedBeforeTheCameraAnsweredGetsTheStream)
{
    const int port = testing::freeLoopbackPort();
    sandbox_.setSettings("[kinolink]\nCameraIP = 127.0.0.1:" + std::to_string(port) +
                         "\nCameraUsername = admin\nCameraPassword = p@ss:w\n");
    auto app = sandbox_.start(KINOLINK_BINARY, {"camera"});
    ASSERT_TRUE(app->waitForOutput("onvifCheck err=")) << app->output();
    UniqueFD fd(::open(sandbox_.inside(*app, "/dev/video10").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());
    ASSERT_TRUE(app->waitForOutput("invalid settings {srcUri: dstDev:/dev/video10}")) << app->output();
    EXPECT_TRUE(launcherPids().empty());

    testing::CapturedProcess camera({FAKE_CAMERA, "--port", std::to_string(port), "--user", "admin", "--password",
                                     "p@ss:w", "--stream-uri", "rtsp://127.0.0.1:8554/live"});
    ASSERT_TRUE(app->waitForOutput("onvifCheck ok", std::chrono::seconds(60))) << app->output();
    ASSERT_TRUE(waitForLaunchers(1)) << app->output();
    const std::vector<std::string> log = sandbox_.fileLines("launcher.log");
    EXPECT_NE(std::find(log.begin(), log.end(), "input [rtsp://admin:p%40ss%3Aw@127.0.0.1:8554/live]"), log.end())
        << ::testing::PrintToString(log);
    camera.signal(SIGTERM);
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
}

TEST_F(CameraServiceTest, WatchSurvivesTheNodeBeingRecreated)
{
    auto app = startService();
    const std::string device = sandbox_.inside(*app, "/dev/video10");
    ASSERT_EQ(unlink(device.c_str()), 0);
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chmod(device.c_str(), 0666), 0); // past the umask: the launcher is not root
    // Other nodes of the directory send nothing.
    ::close(::open(sandbox_.inside(*app, "/dev/null").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFD fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(app->waitForOutputCount("got command=Acquire", 1)) << app->output();
    ASSERT_TRUE(waitForLaunchers(1)) << app->output();
    fd.reset();
    EXPECT_TRUE(app->waitForOutputCount("got command=Release", 1)) << app->output();
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait().success());
    const auto messages = logMessages(app->output());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "DEBU streaming request acquire"), 1);
    EXPECT_EQ(launcherPids().size(), 1u);
}

} // namespace
} // namespace kl
