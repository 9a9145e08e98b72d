// Drives the real shutdown coordinator through one way of ending, chosen by
// the first argument, with the same cleanup as the program's entry point.
#include "core/context.h"
#include "core/log.h"
#include "core/task_group.h"
#include "main/run_modes.h"
#include "core/shutdown_coordinator.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    using namespace kl;
    ShutdownCoordinator& coordinator = ShutdownCoordinator::instance();
    coordinator.arm();
    coordinator.catchUncaughtFaults();
    LogSink::install(STDERR_FILENO);
    const std::string scenario = argc > 1 ? argv[1] : "";

    if (scenario == "early-signal") {
        // A signal before the cleanup exists: status 0 and no shutdown lines.
        kill(getpid(), SIGTERM);
        coordinator.holdMainThread();
    }

    static TaskGroup wg;
    static const WithCancel root{Context{}};
    coordinator.registerCleanup(shutdownCleanup(root.cancel, wg));
    static const ModuleLogger log("probe");

    std::function<Error()> run = [] { return Error{}; };
    if (scenario == "fail") {
        run = [] { return errorf("watch failed, err=%w", Error("stat /missing: no such file or directory")); };
    } else if (scenario == "throw") {
        run = []() -> Error { throw std::runtime_error("index out of range"); };
    } else if (scenario == "close") {
        run = [] {
            ShutdownCoordinator::instance().requestClose();
            log.info("after close"); // never reached
            return Error{};
        };
    } else if (scenario == "task-fault") {
        run = [] {
            std::thread([] { throw std::runtime_error("task broke"); }).detach();
            return Error{};
        };
    } else if (scenario == "slow-member") {
        // A task group member that needs a moment after the cancellation.
        run = [] {
            wg.add();
            std::thread([] {
                sleepFor(root.ctx, std::chrono::hours(1));
                log.info("member draining");
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                log.info("member done");
                wg.done();
            }).detach();
            log.info("holding");
            return Error{};
        };
    } else if (scenario == "hold") {
        run = [] {
            log.info("holding");
            return Error{};
        };
    }
    coordinator.runChecked(run, true);
    coordinator.holdMainThread();
}
