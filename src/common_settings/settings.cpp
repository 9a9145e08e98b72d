#include "settings.h"

#include "settings_file.h"
#include "settings_keys.h"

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
    AppSettings record;
    settings_keys::setDefaults(record);
    return record;
}

std::vector<Field> AppSettings::fields() const
{
    return settings_keys::printed(*this);
}

void initSettings()
{
    current().emplace(SettingsPaths::standard());
}

Error loadSettings()
{
    return settingsFile().load(MySettings);
}

std::optional<LoadFailure> lastLoadFailure()
{
    return settingsFile().loadFailure();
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
