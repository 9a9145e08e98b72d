#include "launcher_link.h"

#include "app_loopback/device_turn.h"
#include "app_loopback/placeholder_writer.h"
#include "app_streaming/streaming_manager.h"
#include "core/format.h"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace kl {

Error LauncherLink::open(PlaceholderWriter* writer, std::unique_ptr<LauncherLink>& link, UniqueFD& launcherEnd)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return errorf("socketpair: %s", errnoText(errno));
    launcherEnd.reset(ends[1]);
    link = std::make_unique<LauncherLink>(Key{}, writer, UniqueFD(ends[0]));
    return {};
}

LauncherLink::LauncherLink(Key, PlaceholderWriter* writer, UniqueFD serviceEnd)
    : writer_(writer), serviceEnd_(std::move(serviceEnd)), thread_([this] { serve(); })
{
}

LauncherLink::~LauncherLink()
{
    finish();
}

RunReport LauncherLink::finish()
{
    if (thread_.joinable()) {
        // The messages already sent are still read; then the thread sees the end.
        ::shutdown(serviceEnd_.get(), SHUT_RD);
        thread_.join();
    }
    std::scoped_lock guard(lock_);
    return report_;
}

void LauncherLink::serve()
{
    bool launcherWrites = false;
    const auto giveBack = [&](const char* why) {
        if (!launcherWrites)
            return;
        if (writer_)
            writer_->setLauncherRunning(false);
        launcherWrites = false;
        log_streaming.debugf("the device is the service's again: %s", why);
    };
    for (bool done = false;;) {
        char message[deviceTurn::longestMessage];
        const ssize_t n = ::recv(serviceEnd_.get(), message, sizeof message, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the launcher's end closed, or finish()
        const std::string_view word(message, static_cast<size_t>(n));
        if (done)
            continue; // nothing counts after the launcher's last word
        if (word == deviceTurn::want) {
            // Returns once the writer's last frame is out: then the launcher may write.
            if (writer_)
                writer_->setLauncherRunning(true);
            launcherWrites = true;
            [[maybe_unused]] const ssize_t sent =
                ::send(serviceEnd_.get(), deviceTurn::go.data(), deviceTurn::go.size(), MSG_NOSIGNAL);
            log_streaming.debug("the device is the launcher's");
        } else if (word == deviceTurn::camera) {
            std::scoped_lock guard(lock_);
            report_.camera = true;
        } else if (word == deviceTurn::done || word == deviceTurn::doneFirstFrame) {
            giveBack("the launcher writes no more");
            done = true;
            std::scoped_lock guard(lock_);
            report_.firstFrameMissed = word == deviceTurn::doneFirstFrame;
        }
    }
    giveBack("the launcher's link closed");
}

} // namespace kl
