#pragma once

#include "format.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kl {

enum class Level { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// A named logger. It holds only its module name and writes through the one
// process-wide log sink. Thread-safe.
class ModuleLogger {
public:
    explicit ModuleLogger(std::string module) : module_(std::move(module)) {}

    const std::string& module() const { return module_; }

    template <class... A> void errorf(std::string_view fmt, const A&... a) const { logf(Level::Error, fmt, a...); }
    template <class... A> void warningf(std::string_view fmt, const A&... a) const { logf(Level::Warning, fmt, a...); }
    template <class... A> void infof(std::string_view fmt, const A&... a) const { logf(Level::Info, fmt, a...); }
    template <class... A> void debugf(std::string_view fmt, const A&... a) const { logf(Level::Debug, fmt, a...); }

    // Without a format: the arguments as "%v", joined by single spaces.
    template <class... A> void warning(const A&... a) const { logArgs(Level::Warning, a...); }
    template <class... A> void info(const A&... a) const { logArgs(Level::Info, a...); }
    template <class... A> void debug(const A&... a) const { logArgs(Level::Debug, a...); }

    void log(Level level, std::optional<std::string_view> format, std::span<const FormatArg> args) const;

private:
    template <class... A>
    void logf(Level level, std::string_view fmt, const A&... a) const
    {
        const FormatArg list[] = {FormatArg(a)..., FormatArg(nullptr)};
        log(level, fmt, std::span(list, sizeof...(A)));
    }
    template <class... A>
    void logArgs(Level level, const A&... a) const
    {
        const FormatArg list[] = {FormatArg(a)..., FormatArg(nullptr)};
        log(level, std::nullopt, std::span(list, sizeof...(A)));
    }

    std::string module_;
};

// The logger of the program's shell: start-up, shutdown and settings.
extern const ModuleLogger log_root;

// The time of a record as the line shows it.
struct LogTime {
    int hour, minute, second, millisecond;
};

// One log line, newline included: colour, time, record number, level, module,
// reset sequence, triangle, message.
std::string formatLogLine(Level level, LogTime time, uint64_t number, std::string_view module,
                          std::string_view message);

// The process-wide destination of all records.
class LogSink {
public:
    using Output = std::function<void(std::string_view line)>;

    // Starts writing lines to `fd` (standard error in the program), one write per line.
    static void install(int fd);
    // Replaces where lines go; returns the previous output. For tests.
    static Output setOutput(Output output);
    // Called right before the process exits: waits for the line being
    // written and drops every later one, so that no record number is taken
    // whose line the exit would cut.
    static void closeForExit();
};

} // namespace kl
