#include "launcher_runs.h"

#include <algorithm>

namespace kl {

void LauncherRuns::ended(bool requested, Duration ranFor, RunReport report)
{
    std::scoped_lock guard(lock_);
    if (!requested && (ranFor < healthyRun_ || report.firstFrameMissed))
        ++failedInARow_;
    else
        failedInARow_ = 0;
    if (report.camera)
        window_ = firstWindow_;
    else if (report.firstFrameMissed)
        window_ = std::min(window_ * 2, longestWindow_);
}

void LauncherRuns::reset()
{
    std::scoped_lock guard(lock_);
    failedInARow_ = 0;
    window_ = firstWindow_;
}

PlaceholderMessage LauncherRuns::message() const
{
    std::scoped_lock guard(lock_);
    return failedInARow_ >= failuresToGiveUp ? PlaceholderMessage::CameraNotResponding
                                             : PlaceholderMessage::Connecting;
}

std::chrono::milliseconds LauncherRuns::firstFrameWindow() const
{
    std::scoped_lock guard(lock_);
    return window_;
}

const char* messageArgument(PlaceholderMessage message)
{
    return message == PlaceholderMessage::CameraNotResponding ? "unreachable" : "connecting";
}

} // namespace kl
