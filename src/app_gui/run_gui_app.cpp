#include "app_gui/gui.h"
#include "app_gui/service_apply.h"
#include "app_gui/windows.h"
#include "common_settings/settings.h"
#include "core/program.h"
#include "core/shutdown_coordinator.h"

namespace kl {

Error createSettingsWindow(GuiApp& app)
{
    CameraAccess initial{MySettings.CameraIP, MySettings.CameraUsername, MySettings.CameraPassword};
    // A file that did not read left the defaults in MySettings: the window says so and asks before a save.
    return gui::createSettingsWindow(app, std::move(initial), {saveCameraAccess, [] { return applySavedSettings(); }},
                                     lastLoadFailure());
}

Error runGuiApp(const Context&, TaskGroup&)
{
    {
        std::unique_ptr<GuiApp> app;
        if (Error err = GuiApp::open(app))
            return err;
        if (isSettingsWriteable()) {
            if (Error err = createSettingsWindow(*app))
                return err;
        } else if (Error err = gui::createRightsWindow(*app, rightsMessage(systemSettingsPath, programPath()))) {
            return err;
        }
        app->run();
    } // the windows and the display connection close before the process ends
    ShutdownCoordinator::instance().requestClose();
}

} // namespace kl
