#pragma once

#include "loopback_device.h"
#include "placeholder.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kl {

// Keeps a placeholder picture in the device while an application holds it and
// no launcher writes: a frame as soon as that starts, then one every `period`,
// so the application shows the message instead of a frozen or black picture.
// An idle service (nobody holds the device) writes nothing, but for one frame
// right after a launcher gave the device back: the module hands a new reader
// the last frame written, which must be the placeholder, never the camera's
// last picture of an earlier session. A failed write is logged once until
// writes work again; the writer keeps trying.
// Its own thread writes; all methods are thread-safe. `device` must outlive it.
class PlaceholderWriter {
public:
    explicit PlaceholderWriter(LoopbackDevice& device,
                               std::chrono::milliseconds period = std::chrono::milliseconds(400));
    // Stops and joins the thread; returns once no write is under way.
    ~PlaceholderWriter();
    PlaceholderWriter(const PlaceholderWriter&) = delete;
    PlaceholderWriter& operator=(const PlaceholderWriter&) = delete;

    // Whether an application holds the device (the streaming manager's view).
    // After setWanted(false) returns, no write is under way and none starts
    // until it is wanted again or a launcher ends.
    void setWanted(bool wanted);
    // True right before a launcher starts writing through the same descriptor
    // (it asked for the device), false once it writes no more (it gave the
    // device back or ended), which writes one frame at once, wanted or not.
    // After setLauncherRunning(true) returns, no write is under way and none
    // starts until false: one writer at a time.
    void setLauncherRunning(bool running);
    // What the picture says; a change shows at once while frames are written.
    void setMessage(PlaceholderMessage message);

private:
    void run();
    bool freeLocked() const { return (wanted_ || coverLast_) && !launcherRunning_ && !stopping_; }
    void waitNoWriteLocked(std::unique_lock<std::mutex>& lock);
    const std::vector<uint8_t>& frame(PlaceholderMessage message);

    LoopbackDevice& device_;
    const std::chrono::milliseconds period_;

    std::mutex mutex_;
    std::condition_variable changed_;   // a setter or the destructor changed the fields below
    std::condition_variable writeDone_; // writing_ became false
    bool wanted_ = false;               // guarded by mutex_
    bool launcherRunning_ = false;      // guarded by mutex_
    bool stopping_ = false;             // guarded by mutex_
    bool writing_ = false;              // guarded by mutex_; the thread is between its check and the write's end
    bool writeNow_ = false;             // guarded by mutex_; the device just became free, or the message changed
    bool coverLast_ = false;            // guarded by mutex_; a launcher ended: its last frame is to be covered
    PlaceholderMessage message_ = PlaceholderMessage::Connecting; // guarded by mutex_

    // The thread's own: the frames rendered so far, one per message.
    std::vector<uint8_t> connectingFrame_;
    std::vector<uint8_t> notRespondingFrame_;

    std::jthread thread_; // last: starts when everything above exists
};

} // namespace kl
