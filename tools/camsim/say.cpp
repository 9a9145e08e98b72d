/*
 * Formats the message and the local time into fixed stack buffers, cutting a message after 1023
 * bytes, and flushes each line so that a reader on a pipe sees it at once.
 */
#include "say.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace kl::camsim {

void say(const char* format, ...)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s camsim: %s\n", stamp, text);
    std::fflush(stdout);
}

} // namespace kl::camsim
