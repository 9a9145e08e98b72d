#include "core/testing/captured_process.h"
#include "core/testing/service_sandbox.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace kl {
namespace {

using testing::CapturedProcess;
using testing::logMessages;
using testing::ServiceSandbox;

const std::string defaultsLine = "DEBU root using configuration: {DstDevice:/dev/video10 CameraIP:10.10.1.1 "
                                 "CameraUsername:admin CameraPassword:*** LoadModule:true StreamLatency:200 VideoSize:1280x720 CameraProfile:}";

// True once the process has written its two start-up lines and its main thread waits in `syscall`.
bool waitUntilPastStartUpLinesIn(const CapturedProcess& app, long syscall)
{
    const std::string path = "/proc/" + std::to_string(app.pid()) + "/task/" + std::to_string(app.pid()) + "/syscall";
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(path);
        std::string current; // a number, or "running"
        if (!(in >> current))
            return false;
        if (current == std::to_string(syscall) && logMessages(app.output()).size() >= 2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// What loading the settings logged.
std::vector<std::string> settingsLines(const std::string& output)
{
    std::vector<std::string> out;
    for (const std::string& m : logMessages(output))
        if (m.starts_with("DEBU root using configuration") || m.starts_with("WARN root using default configuration"))
            out.push_back(m);
    return out;
}

// Starts the program, waits until it has logged its settings, then ends it.
std::string settingsOfAStart(ServiceSandbox& sandbox, const std::string& binary, const std::vector<std::string>& args)
{
    auto app = sandbox.start(binary, args);
    const bool logged = app->waitForOutput("\xe2\x96\xb6 using ");
    app->signal(SIGTERM);
    (void)app->wait();
    EXPECT_TRUE(logged) << app->output();
    return app->output();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

TEST(SettingsAtStart, TheServiceLogsWhatItLoaded)
{
    KL_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        std::optional<std::string> system;
        std::optional<std::string> home; // ~/.config/kinolink.ini
        std::string setup;
        std::vector<std::string> wrapper; // runs the program with fewer rights
        std::string want;
    };
    const Case cases[] = {
        {"neither file", std::nullopt, std::nullopt, "", {}, defaultsLine},
        {"both files, password masked",
         "[kinolink]\nCameraIP = 10.0.0.5\nCameraUsername = system\nCameraPassword = secret\nStreamLatency = 500\n",
         "[kinolink]\nCameraIP = 10.0.0.6\nStreamLatency = 1000\n",
         "",
         {},
         "DEBU root using configuration: {DstDevice:/dev/video10 CameraIP:10.0.0.6 CameraUsername:system "
         "CameraPassword:*** LoadModule:true StreamLatency:1000 VideoSize:1280x720 CameraProfile:}"},
        // The defaults' camera address must reach nothing: a network namespace with lo down.
        {"a bad line", "[kinolink]\nCameraIP = 10.0.0.5\noops\n", "[kinolink]\nCameraIP = 10.0.0.6\n", "",
         {"/usr/bin/unshare", "--net"},
         "WARN root using default configuration, err=/etc/kinolink.ini: invalid syntax, no matcher available. line 3: "
         "\"oops\""},
        // The second file is a FIFO: reading it would hold the start for good.
        {"an unreadable system file, the second not read", "[kinolink]\nCameraIP = 10.0.0.5\n", std::nullopt,
         "chmod 000 /etc/kinolink.ini\nmkfifo \"$HOME/.config/kinolink.ini\"",
         {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"},
         "WARN root using default configuration, err=open /etc/kinolink.ini: permission denied"},
        {"a directory as the system file", std::nullopt, std::nullopt, "mkdir /etc/kinolink.ini", {},
         "WARN root using default configuration, err=read /etc/kinolink.ini: is a directory"},
    };
    for (const Case& c : cases) {
        ServiceSandbox sandbox;
        sandbox.setSettings(c.system);
        ::mkdir((sandbox.dir() + "/home/.config").c_str(), 0755);
        if (c.home)
            writeFile(sandbox.dir() + "/home/.config/kinolink.ini", *c.home);
        if (!c.setup.empty())
            sandbox.addSetup(c.setup);
        std::vector<std::string> argv = c.wrapper;
        argv.push_back(KINOLINK_BINARY);
        argv.push_back("camera");
        const std::string output = settingsOfAStart(sandbox, argv.front(), {argv.begin() + 1, argv.end()});
        EXPECT_EQ(settingsLines(output), std::vector<std::string>{c.want}) << c.name << "\n" << output;
        EXPECT_EQ(output.find("secret"), std::string::npos) << c.name;
        const auto messages = logMessages(output);
        ASSERT_GE(messages.size(), 3u) << c.name;
        EXPECT_EQ(messages[2], c.want) << c.name << ": loading follows the authorship line";
    }
}

// The loading lines of "root": the warnings about the files and the configuration line.
std::vector<std::string> rootLoadingLines(const std::string& output)
{
    std::vector<std::string> out;
    for (const std::string& m : logMessages(output))
        if (m.starts_with("WARN root") || m.starts_with("DEBU root using configuration"))
            out.push_back(m);
    return out;
}

// Each start in a network namespace of its own with lo down: a start that fell
// back on the defaults tries the camera at 10.10.1.1, which must reach nothing.
// What the service uses shows in its module reload and in the address of its
// first ONVIF check.
TEST(SettingsAtStart, TheServiceTellsWhatItCouldNotReadAndNeverThePassword)
{
    KL_REQUIRE_SANDBOX();
    const std::string user = "[kinolink]\nCameraIP = 127.0.0.1:9\nLoadModule = false\nStreamLatency = 800\n";
    const std::string defaultsUsed = "post http://10.10.1.1/onvif/device_service";
    const std::string fileUsed = "post http://127.0.0.1:9/onvif/device_service";
    const std::string fallback = "WARN root using default configuration, err=/etc/kinolink.ini: ";
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> want; // the loading lines
        bool moduleReloaded;
        std::string onvif;             // in the first check's error
    };
    const auto configuration = [](const char* ip, bool loadModule, int latency) {
        return std::string("DEBU root using configuration: {DstDevice:/dev/video10 CameraIP:") + ip +
            " CameraUsername:admin CameraPassword:*** LoadModule:" + (loadModule ? "true" : "false") +
            " StreamLatency:" + std::to_string(latency) + " VideoSize:1280x720 CameraProfile:}";
    };
    const Case cases[] = {
        {"a colon for the =", user + "CameraPassword: MySecret123\n",
         {fallback + R"(invalid syntax, no matcher available. line 5: "CameraPassword: ***")"}, true, defaultsUsed},
        {"a password ending in a backslash on the last line", user + "CameraPassword = MySecret123\\\n",
         {fallback + R"(not end of multi line value. line 5: "CameraPassword = ***")"}, true, defaultsUsed},
        {"an unclosed quoted password", user + "CameraPassword = '''MySecret123\nVideoSize = 640x480\n",
         {fallback + R"(not end of multi line value. line 6: "CameraPassword = ***")"}, true, defaultsUsed},
        {"a byte-order mark", "\xEF\xBB\xBF" + user + "CameraPassword = MySecret123\n",
         {configuration("127.0.0.1:9", false, 800)}, false, fileUsed},
        {"values and names that are not used",
         "[Kinolink]\nCameraIP = 10.0.0.5\n[kinolink]\nCameraIP = 127.0.0.1:9\nCamerIP = 10.0.0.6\n"
         "CameraPasword = MySecret123\nLoadModule = no\n",
         {R"(WARN root section "Kinolink" is not "kinolink", its keys are not used)",
          R"(WARN root key "CamerIP" in section "kinolink" is not a setting, not used)",
          R"(WARN root key "CameraPasword" in section "kinolink" is not a setting, not used)",
          R"(WARN root LoadModule "no" is not true or false, using true)", configuration("127.0.0.1:9", true, 200)},
         true, fileUsed},
    };
    for (const Case& c : cases) {
        ServiceSandbox sandbox;
        sandbox.setSettings(c.settings);
        auto app = sandbox.start("/usr/bin/unshare", {"--net", KINOLINK_BINARY, "camera"});
        const bool checked = app->waitForOutput("onvifCheck err=");
        app->signal(SIGTERM);
        (void)app->wait();
        const std::string output = app->output();
        ASSERT_TRUE(checked) << c.name << "\n" << output;
        EXPECT_EQ(rootLoadingLines(output), c.want) << c.name << "\n" << output;
        EXPECT_EQ(output.find("Secret"), std::string::npos) << c.name << ": the password is in no line\n" << output;
        EXPECT_EQ(sandbox.fileLines("kmod.log").empty(), !c.moduleReloaded) << c.name;
        const auto messages = logMessages(output);
        const auto check = std::find_if(messages.begin(), messages.end(),
                                        [](const std::string& m) { return m.find("onvifCheck err=") != std::string::npos; });
        ASSERT_NE(check, messages.end()) << c.name;
        EXPECT_NE(check->find(c.onvif), std::string::npos) << c.name << ": " << *check;
    }
}

TEST(SettingsAtStart, TheWindowModeLoadsToo)
{
    KL_REQUIRE_SANDBOX();
    ServiceSandbox sandbox;
    sandbox.setSettings("[kinolink]\nCameraUsername = window\n");
    const std::string output = settingsOfAStart(sandbox, KINOLINK_BINARY, {"gui"});
    EXPECT_EQ(settingsLines(output),
              std::vector<std::string>{"DEBU root using configuration: {DstDevice:/dev/video10 CameraIP:10.10.1.1 "
                                       "CameraUsername:window CameraPassword:*** LoadModule:true StreamLatency:200 VideoSize:1280x720 CameraProfile:}"});
}

TEST(SettingsAtStart, WithoutHomeTheSecondFileComesFromThePasswordDatabase)
{
    KL_REQUIRE_SANDBOX();
    const passwd* pw = getpwuid(getuid());
    struct stat st{};
    if (!pw || std::string(pw->pw_dir) == "/" || ::stat(pw->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "the user's home directory cannot be covered here";
    const std::string home = pw->pw_dir;
    for (const char* unsetHome : {"unset HOME", "export HOME=relative"}) {
        ServiceSandbox sandbox;
        // The home directory of the password database is a fresh tmpfs inside the namespace.
        sandbox.addSetup(std::string(unsetHome) + "\nmount -t tmpfs tmpfs '" + home + "'\nmkdir '" + home +
                         "/.config'\nprintf '[kinolink]\\nCameraIP = 10.0.0.7\\n' >'" + home + "/.config/kinolink.ini'");
        const std::string output = settingsOfAStart(sandbox, KINOLINK_BINARY, {"camera"});
        EXPECT_EQ(settingsLines(output),
                  std::vector<std::string>{"DEBU root using configuration: {DstDevice:/dev/video10 CameraIP:10.0.0.7 "
                                           "CameraUsername:admin CameraPassword:*** LoadModule:true StreamLatency:200 VideoSize:1280x720 CameraProfile:}"})
            << unsetHome << "\n" << output;
    }
}

TEST(SettingsAtStart, ASignalWhileLoadingEndsWithoutTheShutdownLines)
{
    KL_REQUIRE_SANDBOX();
    ServiceSandbox sandbox;
    sandbox.setSettings(std::nullopt);
    // Opening a FIFO for reading waits for a writer, which never comes.
    sandbox.addSetup("mkfifo /etc/kinolink.ini");
    auto app = sandbox.start(KINOLINK_BINARY, {"camera"});
    ASSERT_TRUE(waitUntilPastStartUpLinesIn(*app, SYS_openat)) << app->output();
    EXPECT_TRUE(settingsLines(app->output()).empty()) << "still loading";
    app->signal(SIGTERM);
    const ExitStatus status = app->wait();
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << app->output();
    EXPECT_EQ(app->output().find("shutdown requested"), std::string::npos) << app->output();
    EXPECT_TRUE(settingsLines(app->output()).empty()) << app->output();
}

} // namespace
} // namespace kl
