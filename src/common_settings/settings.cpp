#include "settings.h"

#include "settings_file.h"

#include <optional>

namespace kl {

AppSettings MySettings;

namespace {

std::optional<SettingsFile>& current()
{
    static std::optional<SettingsFile> file;
    return file;
}

SettingsFile& settingsFile()
{
    if (!current())
        initSettings();
    return *current();
}

} // namespace

AppSettings AppSettings::defaults()
{
    return {"/dev/video10", "10.10.1.1", "admin", "tulbo", true};
}

std::vector<Field> AppSettings::fields() const
{
    return {{"DstDevice", DstDevice},
            {"CameraIP", CameraIP},
            {"CameraUsername", CameraUsername},
            {"CameraPassword", "***"},
            {"LoadModule", LoadModule ? "true" : "false"}};
}

void initSettings()
{
    current().emplace(SettingsPaths::standard());
}

Error loadSettings()
{
    return settingsFile().load(MySettings);
}

Error saveSettings()
{
    return settingsFile().save(MySettings);
}

bool isSettingsWriteable()
{
    return settingsFile().isWriteable();
}

} // namespace kl
