#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"

#include <functional>

namespace kl {

// The one cleanup the entry point registers: logs "shutdown requested",
// cancels the root context, waits for the task group, logs "app finished".
std::function<void()> shutdownCleanup(CancelFunc cancelRoot, TaskGroup& wg);

// The streaming service's start sequence. Returns once the service's tasks
// run; the first failing step's error ends the start.
Error runCameraApp(const Context& ctx, TaskGroup& wg);

} // namespace kl
