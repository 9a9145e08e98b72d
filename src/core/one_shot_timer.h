#pragma once

#include <chrono>
#include <optional>

namespace kl {

// A one-shot timer owned by one task, which arms and stops it and waits for
// its firing in HandOver::receive. Like a Go timer, re-arming or stopping does
// not withdraw a firing that has already happened and was not yet taken.
// Used on its owner's task only.
class OneShotTimer {
public:
    using Clock = std::chrono::steady_clock;

    OneShotTimer() = default;
    explicit OneShotTimer(Clock::duration d) { reset(d); }

    // Arms the timer to fire `d` from now.
    void reset(Clock::duration d)
    {
        keepPastFiring();
        due_ = Clock::now() + d;
    }

    void stop()
    {
        keepPastFiring();
        due_.reset();
    }

    bool armed() const { return due_.has_value(); }

    // The moment the next firing is due: now when one is pending, none when stopped.
    std::optional<Clock::time_point> nextFiring() const
    {
        if (pending_)
            return Clock::time_point::min();
        return due_;
    }

    // Takes the firing if it is due at `now`; the timer is then disarmed.
    bool takeFiring(Clock::time_point now)
    {
        if (pending_) {
            pending_ = false;
            return true;
        }
        if (due_ && *due_ <= now) {
            due_.reset();
            return true;
        }
        return false;
    }

private:
    void keepPastFiring()
    {
        if (due_ && *due_ <= Clock::now())
            pending_ = true;
    }

    std::optional<Clock::time_point> due_;
    bool pending_ = false;
};

} // namespace kl
