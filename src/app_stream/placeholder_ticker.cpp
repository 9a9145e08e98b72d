#include "placeholder_ticker.h"

#include <condition_variable>
#include <mutex>

namespace kl {

PlaceholderTicker::PlaceholderTicker(FrameOutput& output, StreamTimes times, std::chrono::milliseconds grace,
                                     std::function<void()> overdue)
    : thread_([&output, times, grace, overdue = std::move(overdue)](std::stop_token stop) {
          using Clock = FrameSchedule::Clock;
          FrameSchedule schedule(times, Clock::now());
          // The schedule's stall counts from the program's start or the last
          // camera frame; the main loop ends the stream there, so only a
          // later time is overdue.
          StreamTimes late = times;
          late.stall += grace;
          FrameSchedule deadline(late, Clock::now());
          std::mutex lock;
          std::condition_variable_any wake;
          std::unique_lock guard(lock);
          for (;;) {
              const Clock::time_point now = Clock::now();
              const std::optional<Clock::time_point> lastCamera = output.lastCameraFrame();
              const FrameSchedule::Step step = schedule.at(now, lastCamera);
              if (step.placeholder)
                  output.offerPlaceholder();
              const FrameSchedule::Step due = deadline.at(now, lastCamera);
              if (due.stalled) {
                  overdue();
                  return;
              }
              // Not step.wakeAt alone: it stops at the stall, which is the main loop's.
              const Clock::time_point next = step.stalled ? due.wakeAt : std::min(step.wakeAt, due.wakeAt);
              if (wake.wait_until(guard, stop, next, [&stop] { return stop.stop_requested(); }))
                  return;
          }
      })
{
}

} // namespace kl
