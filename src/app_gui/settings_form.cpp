#include "settings_form.h"

#include "core/format.h"

namespace kl {

SettingsForm::SettingsForm(CameraAccess initial, SaveFunc save, QuitFunc quit)
    : texts_{std::move(initial.address), std::move(initial.username), std::move(initial.password)},
      save_(std::move(save)),
      quit_(std::move(quit))
{
}

void SettingsForm::submit()
{
    if (save_)
        save_(values());
    if (quit_)
        quit_();
}

void SettingsForm::cancel()
{
    if (quit_)
        quit_();
}

std::string rightsMessage(std::string_view settingsPath, std::string_view programPath)
{
    return sprintf("Недостаточно прав для записи в файл %s.\nВозможно, вам стоит перезапустить с повышенными\n"
                   " привилегиями при помощи команды:\nsudo %s",
                   settingsPath, programPath);
}

} // namespace kl
