#include "placeholder_writer.h"

namespace kl {

PlaceholderWriter::PlaceholderWriter(LoopbackDevice& device, std::chrono::milliseconds period)
    : device_(device), period_(period), thread_([this] { run(); })
{
}

PlaceholderWriter::~PlaceholderWriter()
{
    {
        std::scoped_lock guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PlaceholderWriter::setWanted(bool wanted)
{
    std::unique_lock lock(mutex_);
    const bool wasFree = freeLocked();
    wanted_ = wanted;
    writeNow_ = writeNow_ || (!wasFree && freeLocked());
    changed_.notify_all();
    if (!wanted)
        waitNoWriteLocked(lock);
}

void PlaceholderWriter::setLauncherRunning(bool running)
{
    std::unique_lock lock(mutex_);
    const bool wasFree = freeLocked();
    if (launcherRunning_ && !running)
        coverLast_ = true;
    launcherRunning_ = running;
    writeNow_ = writeNow_ || (!wasFree && freeLocked());
    changed_.notify_all();
    if (running)
        waitNoWriteLocked(lock);
}

void PlaceholderWriter::setMessage(PlaceholderMessage message)
{
    std::scoped_lock guard(mutex_);
    writeNow_ = writeNow_ || message != message_;
    message_ = message;
    changed_.notify_all();
}

void PlaceholderWriter::waitNoWriteLocked(std::unique_lock<std::mutex>& lock)
{
    writeDone_.wait(lock, [this] { return !writing_; });
}

const std::vector<uint8_t>& PlaceholderWriter::frame(PlaceholderMessage message)
{
    std::vector<uint8_t>& cached =
        message == PlaceholderMessage::Connecting ? connectingFrame_ : notRespondingFrame_;
    if (cached.empty())
        cached = placeholderFrame(device_.size(), message);
    return cached;
}

void PlaceholderWriter::run()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    bool failing = false;
    Clock::time_point next;
    while (!stopping_) {
        if (!freeLocked()) {
            changed_.wait(lock, [this] { return freeLocked() || stopping_; });
            continue;
        }
        if (!writeNow_ && Clock::now() < next) {
            changed_.wait_until(lock, next, [this] { return !freeLocked() || writeNow_ || stopping_; });
            continue;
        }
        const PlaceholderMessage message = message_;
        // Rendered outside the lock and outside a write, so a launcher never waits for it.
        if ((message == PlaceholderMessage::Connecting ? connectingFrame_ : notRespondingFrame_).empty()) {
            lock.unlock();
            frame(message);
            lock.lock();
            continue;
        }
        writeNow_ = false;
        coverLast_ = false;
        writing_ = true;
        lock.unlock();
        const Error err = device_.writeFrame(frame(message));
        lock.lock();
        writing_ = false;
        writeDone_.notify_all();

        if (err && !failing)
            log_device.errorf("placeholder %v", err);
        else if (!err && failing)
            log_device.infof("placeholder frames are written again");
        failing = static_cast<bool>(err);
        next = Clock::now() + period_;
    }
}

} // namespace kl
