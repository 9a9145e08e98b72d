#include "app_gui/gui.h"
#include "common_settings/settings.h"
#include "core/context.h"
#include "core/log.h"
#include "core/program.h"
#include "core/task_group.h"
#include "main/run_modes.h"
#include "core/shutdown_coordinator.h"

#include <unistd.h>

#include <string>

int main(int argc, char** argv)
{
    using namespace kl;
    ShutdownCoordinator& coordinator = ShutdownCoordinator::instance();
    coordinator.arm();
    coordinator.catchUncaughtFaults();

    LogSink::install(STDERR_FILENO);
    if (argc > 0 && argv[0])
        setProgramPath(argv[0]);
    log_root.infof("app %s initializing, ver=%s(%s)", programName(), "none", "none");
    log_root.info("kinolink: an IP camera as a local webcam, by the kinolink developers");
    initSettings();
    loadSettings(); // a failure is logged there and leaves the defaults

    static TaskGroup wg;
    static const WithCancel root{Context{}};
    coordinator.registerCleanup(shutdownCleanup(root.cancel, wg));

    const std::string cmd = argc > 1 && argv[1] ? argv[1] : "gui";
    const auto run = cmd == "gui" ? runGuiApp : runCameraApp;
    coordinator.runChecked([&] { return run(root.ctx, wg); }, true);
    coordinator.holdMainThread();
}
