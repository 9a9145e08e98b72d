#include "placeholder_ticker.h"

#include "core/format.h"

#include <algorithm>

namespace kl {

PlaceholderTicker::PlaceholderTicker(FrameOutput& output, StreamTimes times, std::chrono::milliseconds grace,
                                     std::chrono::milliseconds startup,
                                     std::function<void(std::string_view why, bool firstFrameMissed)> overdue)
    : output_(output), times_(times), grace_(grace), startup_(startup), overdue_(std::move(overdue)),
      thread_([this](std::stop_token stop) { run(stop); })
{
}

PlaceholderTicker::~PlaceholderTicker()
{
    thread_.request_stop();
    thread_.join();
}

void PlaceholderTicker::startStallClock()
{
    std::lock_guard guard(lock_);
    if (!stallFrom_)
        stallFrom_ = FrameSchedule::Clock::now();
    wake_.notify_all();
}

void PlaceholderTicker::run(std::stop_token stop)
{
    using Clock = FrameSchedule::Clock;
    const Clock::time_point startupEnds = Clock::now() + startup_;
    FrameSchedule schedule(times_, Clock::now());
    for (;;) {
        std::optional<Clock::time_point> stallFrom;
        {
            std::lock_guard guard(lock_);
            stallFrom = stallFrom_;
        }
        // The output's lock is never taken under this one.
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> lastCamera = output_.lastCameraFrame();
        const FrameSchedule::Step step = schedule.at(now, lastCamera);
        if (step.placeholder)
            output_.offerPlaceholder();
        // Past the main loop's own stall (which it ends) by the grace; before
        // the stream started, GStreamer's own start (its registry, its
        // plugins) hung.
        const Clock::time_point overdueAt =
            stallFrom ? stallDeadline(lastCamera, *stallFrom, times_, grace_) : startupEnds;
        if (now >= overdueAt) {
            if (stallFrom)
                overdue_(stallMessage(lastCamera.has_value(), times_), !lastCamera);
            else
                overdue_(sprintf("GStreamer did not start within %d ms", startup_.count()), false);
            return;
        }
        std::unique_lock guard(lock_);
        // A clock started since the copy above is seen by the predicate.
        wake_.wait_until(guard, stop, std::min(step.wakeAt, overdueAt),
                         [&] { return !stallFrom && stallFrom_.has_value(); });
        if (stop.stop_requested())
            return;
    }
}

} // namespace kl
