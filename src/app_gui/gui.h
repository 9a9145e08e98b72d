#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"

#include <memory>

namespace kl {

// The application object of the settings window mode: the connection to the
// display and the open windows. Main thread only.
class GuiApp {
    struct Key {
        explicit Key() = default;
    };

public:
    struct Impl;

    explicit GuiApp(Key);

    // Connects to the display; fails with "open window failed, err=%w" and the
    // window system's reason, for instance when there is no display.
    static Error open(std::unique_ptr<GuiApp>& app);
    ~GuiApp();

    // Runs the event loop until quit() or until the last window is closed,
    // then closes the windows.
    void run();
    void quit();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Builds the settings window on `app` and shows it: the entries start with
// MySettings; saving copies them into MySettings and calls saveSettings(),
// then makes the installed service run with them and says how that went.
Error createSettingsWindow(GuiApp& app);

// The run function of the settings window mode: shows the settings window, or
// the rights dialog when the settings file cannot be written, runs the event
// loop and then ends the process through requestClose(). Returns only when no
// window can be opened.
Error runGuiApp(const Context& ctx, TaskGroup& wg);

} // namespace kl
