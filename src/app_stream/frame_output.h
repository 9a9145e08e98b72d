#pragma once

#include "core/error.h"
#include "core/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace kl {

// Writes one whole frame with one write(). A write that the descriptor takes
// only in part is finished before anything else is written, so no frame is
// ever followed by the start of another; a frame that a non-blocking
// descriptor refuses outright is dropped (`written` false), as a live picture
// should be when its reader lags. Other failures are errors.
Error writeWholeFrame(int fd, std::span<const uint8_t> frame, bool& written);

// A decoded camera frame as the device takes it: tightly packed I420.
class CameraFrame {
public:
    virtual ~CameraFrame() = default;
    // The frame's bytes, valid while this object lives; `scratch` holds them
    // when they have to be packed first.
    virtual Error bytes(std::vector<uint8_t>& scratch, std::span<const uint8_t>& out) = 0;
};

// The one writer of the device: camera frames from the pipeline's thread and
// placeholders from the ticker are written on its own thread, one whole
// frame at a time. A camera frame not written yet is replaced by a newer one.
// Thread-safe.
class FrameOutput {
public:
    using Clock = std::chrono::steady_clock;

    // Writes to `fd` (not owned: the device's descriptor lives as long as the
    // program); `placeholder` is the frame offerPlaceholder() writes.
    // `firstCameraWritten` runs on the writer's thread once, right after the
    // first camera frame was written.
    FrameOutput(int fd, size_t frameBytes, std::vector<uint8_t> placeholder,
                std::function<void()> firstCameraWritten = {});
    // Stops and joins the writer.
    ~FrameOutput();
    FrameOutput(const FrameOutput&) = delete;
    FrameOutput& operator=(const FrameOutput&) = delete;

    // A camera frame to write; its arrival time counts for lastCameraFrame().
    void offerCamera(std::unique_ptr<CameraFrame> frame);
    // A placeholder to write, unless a camera frame is waiting.
    void offerPlaceholder();
    // When the last camera frame came; nullopt before the first.
    std::optional<Clock::time_point> lastCameraFrame() const;

    // Readable (an eventfd) once writing has failed; failure() then says why.
    int failureFd() const { return failed_.get(); }
    Error failure() const;
    // Frames written so far, camera frames and placeholders.
    uint64_t written() const;

    // Ends the writer after the frame it is writing: once it returns, nothing
    // is written any more. The destructor joins the writer's thread.
    void stop();

private:
    void run();

    const int fd_;
    const size_t frameBytes_;
    const std::vector<uint8_t> placeholder_;
    const std::function<void()> firstCameraWritten_;
    UniqueFD failed_;

    mutable std::mutex lock_;
    std::condition_variable wake_;                // signalled under lock_ on every change below
    std::unique_ptr<CameraFrame> camera_;         // guarded by lock_
    bool placeholderDue_ = false;                 // guarded by lock_
    bool stopping_ = false;                       // guarded by lock_
    bool writing_ = false;                        // guarded by lock_; a frame is on its way out
    std::optional<Clock::time_point> lastCamera_; // guarded by lock_
    Error failure_;                               // guarded by lock_
    uint64_t written_ = 0;                        // guarded by lock_

    std::thread writer_; // last: starts after the fields above exist
};

} // namespace kl
