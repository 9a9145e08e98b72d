#include "log_capture.h"

#include "captured_process.h"

#include <algorithm>

namespace kl::testing {

namespace {

int countFrom(const std::vector<std::string>& messages, const std::string& message, size_t from)
{
    if (from >= messages.size())
        return 0;
    return static_cast<int>(std::count(messages.begin() + static_cast<long>(from), messages.end(), message));
}

} // namespace

LogCapture::LogCapture()
{
    previous_ = LogSink::setOutput([this](std::string_view line) {
        std::vector<std::string> reduced = logMessages(std::string(line));
        std::scoped_lock guard(lock_);
        lines_.emplace_back(line);
        messages_.insert(messages_.end(), reduced.begin(), reduced.end());
        changed_.notify_all();
    });
}

LogCapture::~LogCapture()
{
    LogSink::setOutput(previous_);
}

std::vector<std::string> LogCapture::lines() const
{
    std::scoped_lock guard(lock_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() const
{
    std::scoped_lock guard(lock_);
    return messages_;
}

std::vector<std::string> LogCapture::messagesOf(const std::string& module) const
{
    std::vector<std::string> out;
    for (const std::string& m : messages()) {
        const size_t moduleStart = m.find(' ') + 1;
        const size_t moduleEnd = m.find(' ', moduleStart);
        if (m.compare(moduleStart, moduleEnd - moduleStart, module) == 0)
            out.push_back(m.substr(moduleEnd + 1));
    }
    return out;
}

std::vector<std::string> LogCapture::since(size_t first) const
{
    std::scoped_lock guard(lock_);
    if (first >= messages_.size())
        return {};
    return {messages_.begin() + static_cast<long>(first), messages_.end()};
}

size_t LogCapture::size() const
{
    std::scoped_lock guard(lock_);
    return messages_.size();
}

int LogCapture::count(const std::string& message, size_t from) const
{
    std::scoped_lock guard(lock_);
    return countFrom(messages_, message, from);
}

bool LogCapture::waitFor(const std::string& message, int times, size_t from, std::chrono::seconds limit) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return countFrom(messages_, message, from) >= times; });
}

} // namespace kl::testing
