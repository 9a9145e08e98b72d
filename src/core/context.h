#pragma once

#include "error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace kl {

namespace detail {
struct ContextNode;
}

// A cancellation context: ends when its cancel handle is called, when its
// parent ends, or when its deadline passes. Thread-safe; copies share state.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    // The background context: never ends.
    Context() = default;

    bool done() const;
    // Requests stop when the context ends; waits take it with std::condition_variable_any.
    std::stop_token stopToken() const;
    // Why it ended: "context canceled" or "context deadline exceeded"; empty while running.
    Error err() const;
    std::optional<Clock::time_point> deadline() const;

private:
    friend class CancelFunc;
    friend struct WithCancel;
    friend struct detail::ContextNode;
    explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
    std::shared_ptr<detail::ContextNode> node_;
};

// Ends its context. Callable from any thread, any number of times.
class CancelFunc {
public:
    CancelFunc() = default;
    void operator()() const;

private:
    friend struct WithCancel;
    explicit CancelFunc(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
    std::shared_ptr<detail::ContextNode> node_;
};

// A child context and its cancel handle.
struct WithCancel {
    Context ctx;
    CancelFunc cancel;

    explicit WithCancel(const Context& parent);
    // A child that also ends once `timeout` from now has passed.
    WithCancel(const Context& parent, Context::Clock::duration timeout);
};

// The errors a context ends with; compare with Error::is.
const Error& errCanceled();
const Error& errDeadlineExceeded();

// Waits for `duration` or until `ctx` ends; true when the full duration passed.
bool sleepFor(const Context& ctx, Context::Clock::duration duration);

} // namespace kl
