#include "launcher_runs.h"

namespace kl {

void LauncherRuns::ended(bool requested, Duration ranFor)
{
    std::scoped_lock guard(lock_);
    if (!requested && ranFor < healthyRun_)
        ++failedInARow_;
    else
        failedInARow_ = 0;
}

void LauncherRuns::reset()
{
    std::scoped_lock guard(lock_);
    failedInARow_ = 0;
}

PlaceholderMessage LauncherRuns::message() const
{
    std::scoped_lock guard(lock_);
    return failedInARow_ >= failuresToGiveUp ? PlaceholderMessage::CameraNotResponding
                                             : PlaceholderMessage::Connecting;
}

const char* messageArgument(PlaceholderMessage message)
{
    return message == PlaceholderMessage::CameraNotResponding ? "unreachable" : "connecting";
}

} // namespace kl
