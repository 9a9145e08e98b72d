#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task_group.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kl {

extern const ModuleLogger log_filewatch;

// Who is told about the device's opens and closes; the calls may wait
// until the streaming manager has taken the command.
struct DeviceUseHandlers {
    std::function<void()> Acquire;
    std::function<void()> Release;
    // The kernel's event queue overflowed: opens and closes were lost. Called
    // in order with the others, after the events that came before the loss.
    std::function<void()> Recount;
};

// Starts watching `watchPath` for opens and closes and the watcher's task,
// which calls `handlers` for each of them until `ctx` ends. The task is a
// member of `wg` from its start until it has logged "file watcher finished".
// On failure nothing is started or left open: "watch failed, err=%w".
Error initializeFileWatch(const Context& ctx, TaskGroup& wg, const std::string& watchPath, DeviceUseHandlers handlers);

// Path helpers with the usual lexical rules: redundant separators and dot
// elements removed, ".." resolved against the previous element.
std::string cleanPath(const std::string& path);
std::string dirOf(const std::string& path);

} // namespace kl
