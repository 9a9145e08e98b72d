#pragma once

#include "app_gui/gui.h"
#include "app_gui/service_apply.h"
#include "app_gui/settings_form.h"

#include <functional>
#include <optional>
#include <string>

namespace kl::gui {

// What the settings window does with the texts beyond showing them.
struct SettingsActions {
    // Stores the texts; a failure is shown and keeps the window open.
    std::function<Error(const CameraAccess&)> save;
    // Runs after a successful save, on a thread of its own; its outcome is
    // shown, and "OK" quits. None: a save quits at once.
    std::function<ApplyOutcome()> apply;
};

// The settings window on `app`, showing `initial`. "Проверить" tries the
// camera with the typed texts; cancelling quits the application. `unread`:
// the settings file that loading could not read (SettingsForm).
Error createSettingsWindow(GuiApp& app, CameraAccess initial, SettingsActions actions,
                           std::optional<LoadFailure> unread = std::nullopt);

// The rights window (no title, 600 x 300) with a modal information dialog
// showing `message`; closing the dialog quits the application.
Error createRightsWindow(GuiApp& app, std::string message);

} // namespace kl::gui
