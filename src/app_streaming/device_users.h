#pragma once

// Who has the loopback device open, read from the process table as fuser
// does: the truth the streaming manager checks its count of opens against.

#include "core/error.h"

#include <sys/types.h>

#include <functional>
#include <string>

namespace kl {

struct DeviceUsers {
    int applications = 0;  // processes outside the launcher's tree that hold the device
    bool launcher = false; // the launcher, or a process below it, holds it
    int scanned = 0;       // processes looked at
};

// Scans `procRoot` (/proc in the product) for processes with a descriptor
// open on `device` (the same file, whatever the path it was opened by).
// `launcherPid` (0: none running) and its descendants count as the launcher.
// `ownPid` (0: none), the service that keeps the device open for good, is not
// counted at all. A process that ends or cannot be read during the scan is not
// counted. Fails only when the device or `procRoot` cannot be read at all.
Error scanDeviceUsers(const std::string& procRoot, const std::string& device, pid_t launcherPid, DeviceUsers& out,
                      pid_t ownPid = 0);

// A scan of the device's users, for the streaming manager to be given.
using DeviceUsersScan = std::function<Error(const std::string& device, pid_t launcherPid, DeviceUsers& out)>;

} // namespace kl
