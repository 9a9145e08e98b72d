#include "log_capture.h"

#include "captured_process.h"

namespace kl::testing {

LogCapture::LogCapture()
{
    previous_ = LogSink::setOutput([this](std::string_view line) {
        std::scoped_lock guard(lock_);
        lines_.emplace_back(line);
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
    std::string all;
    for (const std::string& l : lines())
        all += l;
    return logMessages(all);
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

} // namespace kl::testing
