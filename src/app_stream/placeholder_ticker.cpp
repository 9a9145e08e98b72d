#include "placeholder_ticker.h"

namespace kl {

PlaceholderTicker::PlaceholderTicker(FrameOutput& output, StreamTimes times, std::chrono::milliseconds grace,
                                     std::chrono::milliseconds startup, std::function<void()> overdue)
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
    // Past the main loop's own stall (which it ends) by the grace.
    StreamTimes late = times_;
    late.stall += grace_;
    std::optional<FrameSchedule> deadline;
    std::unique_lock guard(lock_);
    for (;;) {
        if (!deadline && stallFrom_)
            deadline.emplace(late, *stallFrom_);
        // The output's lock is never taken under this one.
        guard.unlock();
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> lastCamera = output_.lastCameraFrame();
        const FrameSchedule::Step step = schedule.at(now, lastCamera);
        if (step.placeholder)
            output_.offerPlaceholder();
        // Once stalled, step.wakeAt is the stall itself, which has passed:
        // the next placeholder is due a period on.
        Clock::time_point next = step.stalled ? now + times_.placeholderEvery : step.wakeAt;
        bool isOverdue = false;
        if (deadline) {
            const FrameSchedule::Step due = deadline->at(now, lastCamera);
            isOverdue = due.stalled;
            next = std::min(next, due.wakeAt);
        } else {
            // GStreamer's own start (its registry, its plugins) hung.
            isOverdue = now >= startupEnds;
            next = std::min(next, startupEnds);
        }
        if (isOverdue) {
            overdue_();
            return;
        }
        guard.lock();
        // A clock started since the lock was given up is seen by the predicate.
        if (wake_.wait_until(guard, stop, next, [&] { return stop.stop_requested() || (!deadline && stallFrom_); }) &&
            stop.stop_requested())
            return;
    }
}

} // namespace kl
