// kinolink-stream: the camera's stream into the loopback device, as the
// service's supervised child. The address comes on standard input so that
// its password shows in no argument list or environment.
#include "placeholder_ticker.h"
#include "service_link.h"
#include "stream.h"
#include "stream_options.h"

#include "app_loopback/placeholder.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

// GStreamer's state changes can hang inside an element; the end waits this long.
constexpr auto teardownLimit = 1s;
// GStreamer's start took half a minute in an emulated machine six times
// slower than a desktop; one that takes this long has hung.
constexpr auto startupLimit = 180s;
// The service hands the device over within milliseconds; one that does not
// answer for this long has hung.
constexpr auto deviceTurnLimit = 60s;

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

    // Only this program writes through them: a helper that GStreamer starts
    // (its plugin scanner) must not hold the device or the service's link.
    for (const int fd : {options.fd, options.link})
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    kl::StreamTimes times;
    times.stall = options.stall;
    times.firstFrame = options.firstFrame;
    const kl::ServiceLink link(options.link);
    auto output = std::make_unique<kl::FrameOutput>(options.fd, options.size.frameBytes(),
                                                    kl::placeholderFrame(options.size, options.message),
                                                    [&link] { link.tellCamera(); });
    kl::FrameOutput& writer = *output; // moved into the stream, which lives until the program ends
    // Once nothing is written any more the service's placeholder writer takes
    // the device back, before this process's teardown: GStreamer's state
    // changes and the end of its threads took twenty seconds on a loaded
    // machine, while the service's writer is ready at once.
    const auto giveBack = [&](bool firstFrameMissed) {
        writer.stop();
        link.release(firstFrameMissed);
    };
    // Not exit(): its handlers and the destructors may wait on GStreamer's
    // threads, and a launcher was seen to hang there after its last line.
    // Everything was written with write(); nothing is left to flush.
    const auto end = [&](int status, bool firstFrameMissed) {
        giveBack(firstFrameMissed);
        _exit(status);
    };
    // The service's writer covers the device until here.
    if (kl::Error err = link.acquire(deviceTurnLimit)) {
        say(err.message());
        end(1, false);
    }
    // One last line, from whichever thread ends the program first.
    std::atomic<bool> ending{false};
    std::optional<kl::Stream> stream; // outlives the ticker, which writes through its output
    // From the device's first moment: GStreamer's start (its registry, its
    // plugins) takes seconds on a busy machine. Past the stream's stall and
    // its teardown, or a start that never ends, the program ends here, should
    // the main loop be stuck in GStreamer.
    kl::PlaceholderTicker ticker(writer, times, teardownLimit + 1s, startupLimit,
                                 [&](std::string_view why, bool firstFrameMissed) {
                                     if (ending.exchange(true))
                                         return; // the main loop is ending it, within its teardown limit
                                     say(why);
                                     end(1, firstFrameMissed);
                                 });
    gst_init(nullptr, nullptr);
    stream.emplace(options, std::move(uri), times, std::move(output));
    ticker.startStallClock();
    const kl::StreamEnd streamEnd = stream->run();
    if (ending.exchange(true))
        for (;;)
            pause(); // the ticker has said why and ends the program
    say(streamEnd.message);
    giveBack(streamEnd.firstFrameMissed);
    // The camera's session ended in order where GStreamer gets that far.
    stream->stopWithin(teardownLimit);
    _exit(streamEnd.status);
}
