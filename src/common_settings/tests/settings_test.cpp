/*
 * Runs an ordered list of checks in a forked child that mounts an empty tmpfs over /etc, so saving
 * never touches the real one. The checks share MySettings and the files left by earlier ones, so
 * their order matters. The child reports only through its exit status, which the parent turns back
 * into a check's name.
 */
#include "common_settings/settings.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace kl {
namespace {

bool modeIs0640(const char* path)
{
    struct stat st{};
    // The mask drops the file type but keeps setuid, setgid and sticky, so 04640 fails too; so
    // does a missing file.
    return ::stat(path, &st) == 0 && (st.st_mode & 07777) == 0640;
}

// The fixed-path functions, run in a child whose /etc is an empty tmpfs of its own mount namespace.
TEST(Settings, TheProcessWideFunctionsUseEtcKinolinkIni)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    struct Check {
        const char* name;
        std::function<bool()> holds;
    };
    const Check checks[] = {
        {"the record is empty before loading", [] { return MySettings == AppSettings{}; }},
        {"loading without files succeeds", [] { initSettings(); return !loadSettings(); }},
        {"the record holds the defaults", [] { return MySettings == AppSettings::defaults(); }},
        {"a missing file is not writeable", [] { return !isSettingsWriteable(); }},
        {"saving succeeds", [] { MySettings.CameraIP = "10.0.0.8"; return !saveSettings(); }},
        {"the saved file has mode 0640", [] { return modeIs0640("/etc/kinolink.ini"); }},
        {"no temporary file remains", [] { return ::access("/etc/kinolink.ini.new", F_OK) != 0; }},
        {"the saved file is writeable", [] { return isSettingsWriteable(); }},
        {"loading again reads the saved value", [] {
             // Clearing the record first proves that the address comes from the file, not from
             // memory.
             MySettings = {};
             initSettings();
             return !loadSettings() && MySettings.CameraIP == "10.0.0.8";
         }},
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Private propagation must come before the tmpfs mount, or a shared / could carry that
        // mount back to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", "/etc", "tmpfs", 0, "mode=755") != 0)
            _exit(100);
        ::setenv("HOME", "/nonexistent", 1);
        // Stops at the first failure with its index plus one: "saving succeeds", index 4, exits
        // with 5. Zero stays free for success and 100 for failed setup.
        for (size_t i = 0; i < std::size(checks); ++i)
            if (!checks[i].holds())
                _exit(static_cast<int>(i + 1));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "cannot mount a private /etc here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed: "
                                      << (WEXITSTATUS(status) > 0 ? checks[WEXITSTATUS(status) - 1].name : "");
}

} // namespace
} // namespace kl
