#pragma once

#include "app_gui/gui.h"
#include "app_gui/settings_form.h"

#include <string>

namespace kl::gui {

// The settings window on `app`, showing `initial`; the save action hands the
// texts to `save`, then quits the application, like the cancel action does.
Error createSettingsWindow(GuiApp& app, CameraAccess initial, SettingsForm::SaveFunc save);

// The rights window (no title, 600 x 300) with a modal information dialog
// showing `message`; closing the dialog quits the application.
Error createRightsWindow(GuiApp& app, std::string message);

} // namespace kl::gui
