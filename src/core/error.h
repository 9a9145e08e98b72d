#pragma once

#include <memory>
#include <string>

namespace kl {

// The result of a fallible operation: empty on success, else a message and,
// when it was built from another error, that error as its cause.
// Copies share one immutable payload, so errors pass freely between tasks.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, Error cause = {});

    // True for a failure.
    explicit operator bool() const { return data_ != nullptr; }
    bool ok() const { return data_ == nullptr; }

    // The message; empty for success.
    const std::string& message() const;
    // The error this one wraps, or an empty error.
    Error cause() const;
    // True when this error or one of its causes is `target` itself.
    bool is(const Error& target) const;

    friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

// The reason of a failed system call, worded as users of Unix tools know it:
// "no such file or directory", "permission denied".
std::string errnoText(int err);

// "<op> <path>: <reason>", for example "open /etc/kinolink.ini: permission denied".
Error pathError(const std::string& op, const std::string& path, int err);

} // namespace kl
