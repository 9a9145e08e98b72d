#pragma once

#include "captured_process.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::testing {

// The stream program the service runs; the sandbox puts a fake there.
inline constexpr const char* streamProgramPath = "/usr/libexec/kinolink/kinolink-stream";

// Runs the real program in a private mount namespace (needs root): /etc,
// /usr/bin, /usr/sbin and /usr/libexec are overlays that add the sandbox's
// files, /dev is a tmpfs with the null device and, unless told otherwise, a
// /dev/video10 node (the null device's numbers, which a preloaded library
// answers V4L2 requests for as v4l2loopback would: fake_v4l2.c).
// The default fakes: /sbin/rmmod and /sbin/modprobe append their arguments to
// kmod.log and exit 0; the stream program appends its arguments, environment,
// standard input and what its descriptor 3 is to launcher.log, its user,
// groups and capabilities from /proc to launcher.status, its pid to
// launcher.pids, and holds on, keeping descriptor 3 as the real one does.
class ServiceSandbox {
public:
    ServiceSandbox();
    ~ServiceSandbox();
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    // False (with the reason) when this process cannot create mount namespaces.
    static bool available(std::string& why);

    const std::string& dir() const { return dir_; }

    // Replaces a program below /usr/bin or /usr/sbin (or /sbin, /bin) with a shell script.
    void setProgram(const std::string& path, const std::string& script);
    // The content of /etc/kinolink.ini, or none for no file. The default points
    // the camera at a closed loopback port: no other address is ever contacted.
    void setSettings(std::optional<std::string> text) { settings_ = std::move(text); }
    // Whether /dev/video10 exists at the start.
    void setDeviceNode(bool present) { deviceNode_ = present; }
    // Extra shell commands run inside the namespace right before the program starts.
    void addSetup(const std::string& command) { setup_ += command + "\n"; }

    std::unique_ptr<CapturedProcess> start(const std::string& binary, const std::vector<std::string>& args);

    // A path as the sandboxed process sees it, reachable from outside.
    std::string inside(const CapturedProcess& process, const std::string& path) const;

    // The lines of a file in the sandbox directory (kmod.log, launcher.log …).
    std::vector<std::string> fileLines(const std::string& name) const;

private:
    std::string overlayUpper(const std::string& mountPoint);

    std::string dir_;
    std::optional<std::string> settings_ = "[kinolink]\nCameraIP = 127.0.0.1:9\n";
    bool deviceNode_ = true;
    std::string setup_;
};

} // namespace kl::testing

// Skips the current test, with the reason, where sandboxes cannot be made.
#define KL_REQUIRE_SANDBOX()                                                                                           \
    do {                                                                                                               \
        std::string klSandboxWhy;                                                                                      \
        if (!::kl::testing::ServiceSandbox::available(klSandboxWhy))                                                   \
            GTEST_SKIP() << klSandboxWhy;                                                                              \
    } while (0)
