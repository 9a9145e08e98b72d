// kinolink-stream: the camera's stream into the loopback device, as the
// service's supervised child. The address comes on standard input so that
// its password shows in no argument list or environment.
#include "stream.h"
#include "stream_options.h"

#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

// GStreamer's state changes can hang inside an element; the end waits this long.
constexpr auto teardownLimit = 1s;

void say(std::string_view text)
{
    std::string line = "kinolink-stream: ";
    line += text;
    line += '\n';
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    kl::StreamOptions options;
    if (kl::Error err = kl::parseStreamOptions(args, options)) {
        say(err.message());
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kl::streamUsage.data(), kl::streamUsage.size());
        return 2;
    }
    if (options.help) {
        [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kl::streamUsage.data(), kl::streamUsage.size());
        return 0;
    }
    std::string uri;
    if (kl::Error err = kl::readStreamUri(STDIN_FILENO, uri)) {
        say(err.message());
        return 2;
    }

    // Before GStreamer starts threads, which inherit the mask: the signals
    // come only through the main loop's signalfd, and a closed reader of the
    // device is a write error rather than a kill.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    gst_init(nullptr, nullptr);
    kl::StreamTimes times;
    times.stall = options.stall;
    kl::Stream stream(options, std::move(uri), times);
    const kl::StreamEnd end = stream.run();
    say(end.message);
    if (!stream.stopWithin(teardownLimit))
        _exit(end.status);
    return end.status;
}
