#pragma once

#include "core/log.h"

#include <chrono>
#include <condition_variable>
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
    // The messages from index `first` on, and how many there are.
    std::vector<std::string> since(size_t first) const;
    size_t size() const;
    int count(const std::string& message, size_t from = 0) const;
    // Waits until `message` has been logged `times` times from index `from`
    // on; false when `limit` passed first (a bound against hangs, not a timing check).
    bool waitFor(const std::string& message, int times = 1, size_t from = 0,
                 std::chrono::seconds limit = std::chrono::seconds(30)) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;    // guarded by lock_
    std::vector<std::string> messages_; // guarded by lock_; the lines reduced
    LogSink::Output previous_;
};

} // namespace kl::testing
