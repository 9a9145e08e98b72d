#include "app_gui/gui.h"
#include "common_settings/settings.h"
#include "core/context.h"
#include "core/log.h"
#include "core/program.h"
#include "core/task_group.h"
#include "main/command_line.h"
#include "main/run_modes.h"
#include "core/shutdown_coordinator.h"

#include <unistd.h>

#include <optional>
#include <string>

int main(int argc, char** argv)
{
    using namespace kl;
    // Answered before anything starts: no log line, no settings, no module step.
    if (const std::optional<std::string> answer = immediateAnswer(argc, argv))
        return printAnswer(*answer);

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

    const auto run = invocationOf(argc, argv) == Invocation::Window ? runGuiApp : runCameraApp;
    coordinator.runChecked([&] { return run(root.ctx, wg); }, true);
    coordinator.holdMainThread();
}
