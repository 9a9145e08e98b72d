// The apply step with a fake systemctl that records its calls.
#include "app_gui/service_apply.h"

#include "core/testing/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kl {
namespace {

using Kind = ApplyOutcome::Kind;

// A systemctl that appends its arguments to calls.log and fails for the verb
// named in its FAIL file.
struct FakeSystemctl {
    testing::TempDir dir;
    ServiceControl control{dir.path() + "/systemctl", dir.path() + "/systemd"};

    explicit FakeSystemctl(bool systemd, const std::string& failingVerb = "")
    {
        std::ofstream(control.systemctl) << "#!/bin/sh\necho \"$*\" >> " << dir.path() << "/calls.log\n"
                                         << "[ \"$1\" != '" << failingVerb << "' ] || exit 5\n";
        ::chmod(control.systemctl.c_str(), 0755);
        if (systemd)
            ::mkdir(control.systemdRuntime.c_str(), 0755);
    }

    std::vector<std::string> calls() const
    {
        std::ifstream in(dir.path() + "/calls.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

TEST(ApplySavedSettings, EnablesAndRestartsTheInstalledUnitUnderSystemdOnly)
{
    struct Case {
        const char* name;
        bool systemd;
        const char* failing;
        Kind kind;
        std::vector<std::string> calls;
        std::string error;
    };
    const Case cases[] = {
        {"systemd with the unit", true, "", Kind::Restarted,
         {"cat kinolink.service", "enable kinolink.service", "restart kinolink.service"}, ""},
        {"no systemd", false, "", Kind::NoSystemd, {}, ""},
        {"the unit not installed", true, "cat", Kind::NoUnit, {"cat kinolink.service"}, ""},
        {"enable fails", true, "enable", Kind::Failed, {"cat kinolink.service", "enable kinolink.service"},
         "/systemctl enable kinolink.service: exit status 5"},
        {"restart fails", true, "restart", Kind::Failed,
         {"cat kinolink.service", "enable kinolink.service", "restart kinolink.service"},
         "/systemctl restart kinolink.service: exit status 5"},
    };
    for (const Case& c : cases) {
        FakeSystemctl fake(c.systemd, c.failing);
        const ApplyOutcome outcome = applySavedSettings(fake.control);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(fake.calls(), c.calls) << c.name;
        if (c.error.empty())
            EXPECT_FALSE(outcome.err) << c.name << ": " << outcome.err.message();
        else
            EXPECT_EQ(outcome.err.message(), fake.control.systemctl.substr(0, fake.dir.path().size()) + c.error)
                << c.name;
    }
}

TEST(ApplySavedSettings, WithoutSystemctlTheUnitCountsAsNotInstalled)
{
    testing::TempDir dir;
    ::mkdir((dir.path() + "/systemd").c_str(), 0755);
    const ApplyOutcome outcome = applySavedSettings({dir.path() + "/none", dir.path() + "/systemd"});
    EXPECT_EQ(outcome.kind, Kind::NoUnit) << "without systemctl, no unit can be asked for";
}

TEST(ApplyMessage, TellsTheUserWhatHappened)
{
    EXPECT_EQ(applyMessage({Kind::Restarted, {}}), "Служба камеры перезапущена с новыми настройками.");
    for (const Kind k : {Kind::NoSystemd, Kind::NoUnit})
        EXPECT_NE(applyMessage({k, {}}).find("перезапустите её вручную"), std::string::npos);
    const std::string failed = applyMessage({Kind::Failed, Error("/usr/bin/systemctl restart kinolink.service: exit status 1")});
    EXPECT_NE(failed.find("не удалось перезапустить"), std::string::npos) << failed;
    EXPECT_NE(failed.find("exit status 1"), std::string::npos) << failed;
    EXPECT_NE(failed.find("sudo systemctl restart kinolink"), std::string::npos) << failed;
}

} // namespace
} // namespace kl
