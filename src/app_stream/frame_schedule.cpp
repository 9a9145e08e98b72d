#include "frame_schedule.h"

#include "core/format.h"

namespace kl {

FrameSchedule::Step FrameSchedule::at(Clock::time_point now, std::optional<Clock::time_point> lastCamera)
{
    Step step;
    // Placeholders start with the program and again once the camera has been
    // quiet for the gap; within such a time, one every placeholderEvery.
    const Clock::time_point quietFrom = lastCamera ? *lastCamera + times_.cameraGap : start_;
    Clock::time_point next = quietFrom;
    if (lastPlaceholder_ && *lastPlaceholder_ >= quietFrom)
        next = *lastPlaceholder_ + times_.placeholderEvery;
    if (now >= next) {
        step.placeholder = true;
        lastPlaceholder_ = now;
        next = now + times_.placeholderEvery;
    }
    step.wakeAt = next;
    return step;
}

std::string stallMessage(bool hadFrames, const StreamTimes& times)
{
    if (!hadFrames)
        return sprintf("no first frame from the camera within %d ms", times.firstFrame.count());
    return sprintf("no frame from the camera for %d ms", times.stall.count());
}

} // namespace kl
