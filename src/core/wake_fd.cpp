#include "wake_fd.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace kl {

Error WakeFD::open(WakeFD& out)
{
    out.fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return out.fd_.isValid() ? Error() : Error("eventfd: " + errnoText(errno));
}

void WakeFD::wake() const
{
    const uint64_t one = 1;
    // Fails only when the counter is full, which leaves it readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

} // namespace kl
