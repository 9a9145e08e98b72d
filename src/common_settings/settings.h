#pragma once

#include "common_settings/ini_format.h"
#include "core/error.h"
#include "core/format.h"

#include <optional>
#include <string>
#include <vector>

namespace kl {

// The camera and device settings. Each field is also the key of the same name
// in the section "kinolink" of the settings files; settings_keys.cpp holds
// each key's default and form.
struct AppSettings {
    std::string DstDevice;      // the loopback video device
    std::string CameraIP;       // the camera's network address
    std::string CameraUsername;
    std::string CameraPassword;
    bool LoadModule = false;    // whether the service reloads v4l2loopback at its start
    int StreamLatency = 0;      // milliseconds of the RTSP source's jitter buffer
    std::string VideoSize;      // the device's frame size, "WIDTHxHEIGHT" (core/video_size.h)
    std::string CameraProfile;  // the token of the camera's media profile to use; empty: the one that fits VideoSize

    // The values used where the settings files say nothing.
    static AppSettings defaults();

    // For "%v" and "%+v": the password always prints as "***".
    std::vector<Field> fields() const;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The process's settings: empty until loadSettings(), then the defaults
// overlaid by the files. Not guarded: filled during start-up, later written
// only by the settings window on its own thread.
extern AppSettings MySettings;

// Empties the settings store. Called once at start-up, before loadSettings().
void initSettings();

// A settings file that loading could not read, so that the defaults were used.
struct LoadFailure {
    std::string path;                       // the file that failed
    std::optional<ini::SyntaxError> syntax; // where, for a syntax error; none when it could not be opened, read or merged
    Error err;                              // as the warning gives it; it never holds the password
};

// Fills MySettings from the defaults, "/etc/kinolink.ini" and the
// ".config/kinolink.ini" of the home directory. On a failure MySettings keeps
// the defaults, a warning is logged and the failure is returned.
Error loadSettings();

// The failure of the last loadSettings(); none when it read the files.
std::optional<LoadFailure> lastLoadFailure();

// Writes MySettings into "/etc/kinolink.ini" by replacing it in one rename.
// Returns the failure of writing the new content or of the rename; a failed
// sync of the directory after the rename is only logged.
Error saveSettings();

// True when "/etc" and the existing "/etc/kinolink.ini" pass the write-access
// check for the real user.
bool isSettingsWriteable();

} // namespace kl
