#pragma once

#include "core/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace kl::testing {

// Collects the log sink's lines while it lives, then restores the previous output. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The lines reduced to "LEVEL module message".
    std::vector<std::string> messages() const;
    // Messages of one module only, without level and module.
    std::vector<std::string> messagesOf(const std::string& module) const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_; // guarded by lock_
    LogSink::Output previous_;
};

} // namespace kl::testing
