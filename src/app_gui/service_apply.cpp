#include "service_apply.h"

#include "common_settings/settings.h"
#include "core/format.h"
#include "core/log.h"
#include "core/process.h"

#include <sys/stat.h>

#include <vector>

namespace kl {

namespace {

// Runs systemctl with `args`; fails unless it exits with status 0.
Error systemctl(const ServiceControl& control, const std::vector<std::string>& args, bool quiet)
{
    ChildProcess child;
    if (Error err = ChildProcess::spawn({control.systemctl, args, std::nullopt, false, quiet}, child))
        return err;
    ExitStatus status;
    if (Error err = child.wait(status))
        return err;
    if (!status.success()) {
        std::string line = control.systemctl;
        for (const std::string& a : args)
            line += " " + a;
        return Error(line + ": " + status.describe());
    }
    return {};
}

} // namespace

ApplyOutcome applySavedSettings(const ServiceControl& control)
{
    using Kind = ApplyOutcome::Kind;
    struct stat st{};
    if (::stat(control.systemdRuntime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_root.infof("no systemd: the service is not restarted");
        return {Kind::NoSystemd, {}};
    }
    const std::string unit(serviceUnit);
    // "cat" fails for a unit that is not installed; its text is of no use here.
    if (systemctl(control, {"cat", unit}, true)) {
        log_root.infof("%s is not installed: the service is not restarted", unit);
        return {Kind::NoUnit, {}};
    }
    for (const char* verb : {"enable", "restart"}) {
        if (Error err = systemctl(control, {verb, unit}, false)) {
            log_root.errorf("service restart failed, err=%v", err);
            return {Kind::Failed, err};
        }
    }
    log_root.infof("%s enabled and restarted", unit);
    return {Kind::Restarted, {}};
}

std::string applyMessage(const ApplyOutcome& outcome)
{
    using Kind = ApplyOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Restarted:
        return "Служба камеры перезапущена с новыми настройками.";
    case Kind::NoSystemd:
    case Kind::NoUnit:
        return "Служба камеры не установлена как служба systemd:\n"
               "перезапустите её вручную, чтобы она работала с новыми настройками.";
    case Kind::Failed:
        break;
    }
    return "Службу камеры не удалось перезапустить:\n" + outcome.err.message()
        + "\nПерезапустите её командой: sudo systemctl restart kinolink";
}

Error saveCameraAccess(const CameraAccess& typed)
{
    MySettings.CameraIP = typed.address;
    MySettings.CameraUsername = typed.username;
    MySettings.CameraPassword = typed.password;
    // saveSettings logs its failure itself.
    return saveSettings();
}

} // namespace kl
