#include "context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kl {

const Error& errCanceled()
{
    static const Error err("context canceled");
    return err;
}

const Error& errDeadlineExceeded()
{
    static const Error err("context deadline exceeded");
    return err;
}

namespace {

// True when `due` passed before a stop was requested.
bool waitUntil(std::stop_token stop, Context::Clock::time_point due)
{
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_until(lk, stop, due, [] { return false; });
    return !stop.stop_requested();
}

} // namespace

namespace detail {

// What a context's cancel operation touches. Shared with the deadline thread,
// which must not own the node that joins it.
struct CancelState {
    std::mutex lock;
    Error reason; // guarded by lock
    std::stop_source source;

    void cancel(const Error& why)
    {
        {
            std::scoped_lock guard(lock);
            if (reason)
                return;
            reason = why;
        }
        source.request_stop();
    }

    Error err()
    {
        std::scoped_lock guard(lock);
        return reason;
    }
};

struct ContextNode {
    std::shared_ptr<CancelState> state = std::make_shared<CancelState>();
    std::shared_ptr<ContextNode> parent; // keeps the parent's callbacks alive as long as a child is
    std::optional<Context::Clock::time_point> deadline;
    std::optional<std::stop_callback<std::function<void()>>> parentLink;
    std::jthread deadlineThread;

    ~ContextNode()
    {
        // Nobody can observe this context any more; end the deadline wait so the join is prompt.
        if (deadlineThread.joinable())
            state->cancel(errCanceled());
    }
};

} // namespace detail

// done() and err() look up the chain of parents too: a parent's end reaches
// its children through callbacks on the cancelling thread, and a thread that
// saw the parent end must not find its child still going.
bool Context::done() const
{
    for (const detail::ContextNode* node = node_.get(); node; node = node->parent.get())
        if (node->state->source.stop_requested())
            return true;
    return false;
}

std::stop_token Context::stopToken() const
{
    return node_ ? node_->state->source.get_token() : std::stop_token{};
}

Error Context::err() const
{
    for (const detail::ContextNode* node = node_.get(); node; node = node->parent.get())
        if (Error reason = node->state->err())
            return reason;
    return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const
{
    return node_ ? node_->deadline : std::nullopt;
}

void CancelFunc::operator()() const
{
    if (node_)
        node_->state->cancel(errCanceled());
}

WithCancel::WithCancel(const Context& parent)
{
    auto node = std::make_shared<detail::ContextNode>();
    node->parent = parent.node_;
    node->deadline = parent.deadline();
    if (parent.node_) {
        // Runs at once when the parent has already ended.
        std::weak_ptr<detail::CancelState> parentState = parent.node_->state;
        std::shared_ptr<detail::CancelState> own = node->state;
        node->parentLink.emplace(parent.stopToken(), [parentState, own] {
            auto p = parentState.lock();
            own->cancel(p ? p->err() : errCanceled());
        });
    }
    ctx = Context(node);
    cancel = CancelFunc(std::move(node));
}

WithCancel::WithCancel(const Context& parent, Context::Clock::duration timeout)
    : WithCancel(parent)
{
    const auto due = Context::Clock::now() + timeout;
    detail::ContextNode& node = *ctx.node_;
    if (node.deadline && *node.deadline <= due)
        return; // the parent ends first
    node.deadline = due;
    if (node.state->source.stop_requested())
        return;
    node.deadlineThread = std::jthread([state = node.state, due] {
        if (waitUntil(state->source.get_token(), due))
            state->cancel(errDeadlineExceeded());
    });
}

bool sleepFor(const Context& ctx, Context::Clock::duration duration)
{
    return waitUntil(ctx.stopToken(), Context::Clock::now() + duration);
}

} // namespace kl
