#pragma once

#include "error.h"
#include "unique_fd.h"

namespace kl {

// An eventfd that a poll() watches beside its other descriptors, so that
// another thread can wake it: with wake(), typically from a stop_callback
// when the context that the poll serves ends. Readable once woken; nobody
// needs to read it, as the poll's owner stops at the first wake.
class WakeFD {
public:
    // Fails with "eventfd: <reason>".
    static Error open(WakeFD& out);

    int fd() const { return fd_.get(); }
    // Thread-safe and async-signal-safe.
    void wake() const;

private:
    UniqueFD fd_;
};

} // namespace kl
