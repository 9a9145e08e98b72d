#include "service_link.h"

#include "app_loopback/device_turn.h"
#include "core/format.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace kl {

Error ServiceLink::acquire(std::chrono::milliseconds limit) const
{
    if (fd_ < 0)
        return {};
    const auto fail = [](const char* step) { return errorf("the service's link: %s: %s", step, errnoText(errno)); };
    if (::send(fd_, deviceTurn::want.data(), deviceTurn::want.size(), MSG_NOSIGNAL) < 0)
        return fail("send");
    pollfd answer{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&answer, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (ready < 0)
        return fail("poll");
    if (ready == 0)
        return errorf("the service did not give the device within %d ms", limit.count());
    char reply[deviceTurn::longestMessage];
    ssize_t n;
    while ((n = ::recv(fd_, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return fail("recv");
    if (n == 0)
        return Error("the service's link closed before it gave the device");
    if (std::string_view(reply, static_cast<size_t>(n)) != deviceTurn::go)
        return errorf("the service's link said %q where it gives the device", std::string(reply, static_cast<size_t>(n)));
    return {};
}

void ServiceLink::send(std::string_view message) const
{
    // The service gone is no error of the launcher's: it is killed with it.
    if (fd_ >= 0) {
        [[maybe_unused]] const ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    }
}

void ServiceLink::tellCamera() const
{
    send(deviceTurn::camera);
}

void ServiceLink::release(bool firstFrameMissed) const
{
    send(firstFrameMissed ? deviceTurn::doneFirstFrame : deviceTurn::done);
}

} // namespace kl
