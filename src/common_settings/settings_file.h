#pragma once

#include "common_settings/ini_format.h"
#include "common_settings/settings.h"

#include <functional>
#include <optional>
#include <string>

namespace kl {

// Where the settings files are.
struct SettingsPaths {
    std::string system;                 // read first; the file saving replaces
    std::string temporary;              // written whole, then renamed onto `system`
    std::optional<std::string> user;    // read second, when a home directory is known

    // "/etc/kinolink.ini", "/etc/kinolink.ini.new" and "<home>/.config/kinolink.ini".
    static SettingsPaths standard();
};

// $HOME when it is set and absolute, else the password database's entry for
// the real user; none when neither gives an absolute path.
std::optional<std::string> homeDirectory();

// The steps of saving that touch the file system, in their order.
enum class SaveStep { Open, Chmod, Write, Sync, Close, Rename, SyncDirectory };

// The settings files and the store of their content. Not thread-safe: used
// by start-up and then by the settings window's thread only.
class SettingsFile {
public:
    // Called before each step of saving; a non-zero errno makes the step fail
    // as the system call would. For tests of the failure paths.
    using StepHook = std::function<int(SaveStep)>;

    explicit SettingsFile(SettingsPaths paths) : paths_(std::move(paths)) {}

    const SettingsPaths& paths() const { return paths_; }
    const ini::Data& store() const { return store_; }

    // Sets `record` to the defaults overlaid by the files' section "kinolink";
    // logs the configuration, or the warning and returns the failure. What
    // the section does not use (other sections, keys outside any section,
    // keys that are no setting) is warned about by name, never by value.
    Error load(AppSettings& record);

    // Why the last load() used the defaults; none after one that read the files.
    const std::optional<LoadFailure>& loadFailure() const { return failure_; }

    // Puts the record's keys into the store and writes the store into the
    // system file through the temporary file and one rename.
    Error save(const AppSettings& record);

    bool isWriteable() const;

    void setStepHook(StepHook hook) { hook_ = std::move(hook); }

private:
    Error readInto(const std::string& path);
    void warnAboutUnused() const;
    Error writeTemporary(const std::string& text);
    int fault(SaveStep step) const { return hook_ ? hook_(step) : 0; }

    SettingsPaths paths_;
    ini::Data store_;
    std::optional<LoadFailure> failure_;
    StepHook hook_;
};

} // namespace kl
