#pragma once

// Makes the installed service run with the settings just saved, as the
// settings window does after a save. No drawing: the probe of the systemd VM
// test calls it too.

#include "app_gui/settings_form.h"
#include "core/error.h"

#include <string>
#include <string_view>

namespace kl {

// Where the apply step looks; tests give other paths.
struct ServiceControl {
    std::string systemctl = "/usr/bin/systemctl";
    // Present when the system runs systemd.
    std::string systemdRuntime = "/run/systemd/system";
};

inline constexpr std::string_view serviceUnit = "kinolink.service";

struct ApplyOutcome {
    enum class Kind { Restarted, NoSystemd, NoUnit, Failed };
    Kind kind = Kind::Failed;
    Error err; // for Failed
};

// Without systemd or without the unit, nothing; else enables the unit and
// restarts it, each by `systemctl`, and reports the first failure.
ApplyOutcome applySavedSettings(const ServiceControl& control = {});

// The outcome as the window says it.
std::string applyMessage(const ApplyOutcome& outcome);

// Copies the typed texts into MySettings and saves them.
Error saveCameraAccess(const CameraAccess& typed);

} // namespace kl
