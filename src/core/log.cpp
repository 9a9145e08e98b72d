#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace kl {

const ModuleLogger log_root("root");

namespace {

struct Sink {
    std::mutex lock;
    LogSink::Output output; // guarded by lock; empty until installed
    // Guarded by lock, and taken only while the line is handed on: the
    // process's exit waits for the line under way, so a number that was
    // taken is always written.
    uint64_t recordCounter = 0;
    bool closed = false; // guarded by lock; set once the process is ending
};

Sink& sink()
{
    static Sink instance;
    return instance;
}

struct LevelStyle {
    const char* colour;
    const char* name;
};

LevelStyle style(Level level)
{
    switch (level) {
    case Level::Critical: return {"\x1b[35m", "CRIT"};
    case Level::Error: return {"\x1b[31m", "ERRO"};
    case Level::Warning: return {"\x1b[33m", "WARN"};
    case Level::Notice: return {"\x1b[32m", "NOTI"};
    case Level::Info: return {"", "INFO"};
    case Level::Debug: return {"\x1b[36m", "DEBU"};
    }
    return {"", "????"};
}

void writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a failed write to standard error is ignored
        data.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

std::string formatLogLine(Level level, LogTime time, uint64_t number, std::string_view module,
                          std::string_view message)
{
    const LevelStyle s = style(level);
    char head[64];
    std::snprintf(head, sizeof head, "%s%02d:%02d:%02d.%03d %03llx %s ", s.colour, time.hour, time.minute,
                  time.second, time.millisecond, static_cast<unsigned long long>(number), s.name);
    std::string line = head;
    // The module is right-aligned in four columns and never cut.
    if (module.size() < 4)
        line.append(4 - module.size(), ' ');
    line.append(module);
    line.append("\x1b[0m \xe2\x96\xb6 ");
    line.append(message);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    return line;
}

void ModuleLogger::log(Level level, std::optional<std::string_view> format, std::span<const FormatArg> args) const
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto sinceEpoch = now.time_since_epoch();
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch)).count());

    const std::string message = format ? formatMessage(*format, args) : joinMessage(args);
    Sink& s = sink();
    std::scoped_lock guard(s.lock);
    if (s.closed)
        return;
    const std::string line = formatLogLine(level, {local.tm_hour, local.tm_min, local.tm_sec, millis},
                                           ++s.recordCounter, module_, message);
    if (s.output)
        s.output(line);
}

void LogSink::install(int fd)
{
    setOutput([fd](std::string_view line) { writeAll(fd, line); });
}

void LogSink::closeForExit()
{
    // A writer stuck in its write would have held the cleanup's own lines
    // already: waiting for it here adds no wait of its own.
    Sink& s = sink();
    std::scoped_lock guard(s.lock);
    s.closed = true;
}

LogSink::Output LogSink::setOutput(Output output)
{
    Sink& s = sink();
    std::scoped_lock guard(s.lock);
    std::swap(s.output, output);
    return output;
}

} // namespace kl
