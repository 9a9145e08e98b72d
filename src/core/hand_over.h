#pragma once

#include "context.h"
#include "one_shot_timer.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

namespace kl {

// A queue of capacity 0: send() returns when the receiving task has taken the
// message, or when the sender's context ends first, which drops the message.
// Any number of senders; one receiving task. Thread-safe.
template <class T>
class HandOver {
public:
    // True when the receiver took the message; false when `ctx` ended first.
    bool send(const Context& ctx, T message)
    {
        std::unique_lock guard(lock_);
        auto offer = offers_.insert(offers_.end(), Offer{std::move(message), false});
        changed_.notify_all();
        changed_.wait(guard, ctx.stopToken(), [&] { return offer->taken; });
        const bool taken = offer->taken;
        offers_.erase(offer);
        return taken;
    }

    // The next message, or none when `ctx` ended first.
    std::optional<T> receive(const Context& ctx)
    {
        std::unique_lock guard(lock_);
        if (!changed_.wait(guard, ctx.stopToken(), [&] { return firstOffer() != offers_.end(); }))
            return std::nullopt;
        return take(firstOffer());
    }

    struct Event {
        enum Kind { Message, TimerFired, Done } kind;
        std::optional<T> message;
    };

    // Waits for the first of: a message, the firing of `timer`, the end of `ctx`.
    Event receive(const Context& ctx, OneShotTimer& timer)
    {
        std::unique_lock guard(lock_);
        const std::stop_token stop = ctx.stopToken();
        for (;;) {
            if (stop.stop_requested())
                return {Event::Done, std::nullopt};
            // The timer goes first: it fires once per arming, so it cannot starve
            // messages, while a stream of messages could starve it.
            if (timer.takeFiring(OneShotTimer::Clock::now()))
                return {Event::TimerFired, std::nullopt};
            if (auto offer = firstOffer(); offer != offers_.end())
                return {Event::Message, take(offer)};
            const auto hasOffer = [&] { return firstOffer() != offers_.end(); };
            if (auto due = timer.nextFiring())
                changed_.wait_until(guard, stop, *due, hasOffer);
            else
                changed_.wait(guard, stop, hasOffer);
        }
    }

private:
    struct Offer {
        T message;
        bool taken;
    };
    using Offers = std::list<Offer>;

    typename Offers::iterator firstOffer()
    {
        for (auto it = offers_.begin(); it != offers_.end(); ++it)
            if (!it->taken)
                return it;
        return offers_.end();
    }

    T take(typename Offers::iterator offer)
    {
        offer->taken = true;
        changed_.notify_all();
        return std::move(offer->message);
    }

    std::mutex lock_;
    std::condition_variable_any changed_;
    Offers offers_; // guarded by lock_; a sender erases its own offer
};

} // namespace kl
