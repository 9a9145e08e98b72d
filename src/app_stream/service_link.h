#pragma once

#include "core/error.h"

#include <chrono>

namespace kl {

// The launcher's end of its link to the service (app_loopback/device_turn.h):
// the device is asked for before the first write and given back once nothing
// is written any more, so that the service's placeholder writer covers the
// launcher's start and end however slow they are. Without a link (a launcher
// started by hand) it asks nothing and the device is the launcher's at once.
// Thread-safe: each call sends one message.
class ServiceLink {
public:
    explicit ServiceLink(int fd) : fd_(fd) {} // -1: no link; the descriptor lives as long as the program

    // Asks for the device and waits until the service has given it, at most
    // `limit`. An error when the service refused, went away or did not answer.
    Error acquire(std::chrono::milliseconds limit) const;
    // The first camera frame was written.
    void tellCamera() const;
    // Nothing will be written any more: the frame writer has stopped. Said
    // once; `firstFrameMissed` when no camera frame came within the window.
    void release(bool firstFrameMissed) const;

private:
    void send(std::string_view message) const;

    const int fd_;
};

} // namespace kl
