#pragma once

#include "app_streaming/launcher_runs.h"
#include "core/error.h"
#include "core/unique_fd.h"

#include <memory>
#include <mutex>
#include <thread>

namespace kl {

class PlaceholderWriter;

// The service's end of one launcher's link (app_loopback/device_turn.h): the
// placeholder writer keeps the device until the launcher asks for it, stands
// back, and has it back as soon as the launcher gives it up or its end of the
// link closes (it ended or was killed), before the launcher has been reaped:
// however slow the launcher's start and end, the device is written by one of
// the two, and never by both. What the launcher said of its run is kept for
// the report at its end.
//
// Threads: open() and finish() on the supervisor's task; a thread of its own
// serves the link in between.
class LauncherLink {
    class Key {
        friend class LauncherLink;
        Key() = default;
    };

public:
    // A link and the launcher's end of it, for the child's descriptor 4.
    // Without a writer the launcher is given the device at once. Fails with
    // "socketpair: <reason>".
    static Error open(PlaceholderWriter* writer, std::unique_ptr<LauncherLink>& link, UniqueFD& launcherEnd);
    LauncherLink(Key, PlaceholderWriter* writer, UniqueFD serviceEnd);
    ~LauncherLink();
    LauncherLink(const LauncherLink&) = delete;
    LauncherLink& operator=(const LauncherLink&) = delete;

    // Once the launcher is gone (or was never started): takes what it left
    // unread, ends the thread and says what the launcher told. The writer
    // has the device back.
    RunReport finish();

private:
    void serve();

    PlaceholderWriter* const writer_;
    const UniqueFD serviceEnd_;
    std::mutex lock_;
    RunReport report_; // guarded by lock_
    std::thread thread_; // last: starts when everything above exists
};

} // namespace kl
