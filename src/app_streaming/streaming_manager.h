#pragma once

#include "app_processmgr/worker_process_mgr.h"
#include "app_streaming/device_users.h"
#include "app_streaming/launcher_runs.h"
#include "app_streaming/streaming_settings.h"
#include "core/context.h"
#include "core/error.h"
#include "core/hand_over.h"
#include "core/log.h"
#include "core/task_group.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

namespace kl {

// The module logger of the device users' requests and of the stop at the reference check.
extern const ModuleLogger log_streaming;

// The shutdown timer's periods. The defaults are the product's; tests shorten them.
struct StreamingTimings {
    using Duration = std::chrono::steady_clock::duration;

    Duration firstCheck = std::chrono::seconds(10); // armed when the manager's task starts
    // Armed when the stream begins, or by a request for it that finds the
    // timer stopped; re-armed after a busy check.
    Duration recheck = std::chrono::seconds(60);
    // The launcher's stall after a camera frame, which is also its first wait
    // for the first frame (launcher_runs.h).
    std::chrono::milliseconds launcherStall = streamStallTimeout;
};

class PlaceholderWriter;

// Where the stream goes: the device the service holds open for good. Every
// launcher gets its descriptor; the service's placeholder writer fills the
// times when an application holds the device and no launcher writes it.
struct StreamOutput {
    int deviceFd = -1;                      // none: launchers get no descriptor (tests)
    VideoSize size = defaultVideoSize;      // the device's format, fixed for the service's life
    PlaceholderWriter* placeholder = nullptr; // none: nothing is written between launchers (tests)
    bool oneReader = false;                 // the module lets one application at a time read the device
};

// How NewStreamingManager builds a manager. Only tests change the defaults.
struct StreamingManagerOptions {
    std::string launcherPath = std::string(streamProgram);
    StreamOutput output;
    // Who holds the device: the process table. Empty: the count of opens and
    // closes is taken as it is (tests of the course of events where none is lost).
    // The service itself holds the device for good and is not one of its users.
    DeviceUsersScan scanUsers = [](const std::string& device, pid_t launcherPid, DeviceUsers& out) {
        return scanDeviceUsers("/proc", device, launcherPid, out, getpid());
    };
    StreamingTimings timings;
    WorkerTimings workerTimings;
    // When this process is root, the launcher runs as launcherCredentials()
    // tells; false: as this process (tests' fake launchers).
    bool launcherUnprivileged = true;
};

class StreamingManager;

// Creates the manager with its supervisor ("streamWkr", the launcher) and
// starts its task. The error is the supervisor's, which is always empty.
std::pair<std::unique_ptr<StreamingManager>, Error> NewStreamingManager(const Context& ctx, TaskGroup& wg,
                                                                        StreamingManagerOptions options = {});

// Decides when the stream runs: counts the applications that open the
// loopback device (the service's own descriptor, opened before the watch, and
// the launcher's inherited copy of it are no opens), starts the stream
// program when an application opens it, or as soon as the camera's address
// is known when one opened before, restarts it when the source changes while
// it runs, and stops it when the shutdown timer finds no application holding
// the device. At that check, and when device events were lost, it looks up
// who holds the device (device_users.h) and corrects its count. While an
// application holds the device and no launcher writes it, the placeholder
// writer does.
//
// Threads: every decision is taken on the manager's task (workerProcess, on
// the thread this object owns), which alone touches the reference count, the
// previous settings, the shutdown timer and the supervisor. The operations may
// be called from any thread; each hands one command to the task and waits
// until the task takes it or the root context is cancelled.
//
// Lifetime: the task ends when the root context is cancelled or the object is
// destroyed, deactivating the supervisor. The object must not be destroyed
// while another thread is inside one of its operations.
class StreamingManager {
public:
    // Lets only NewStreamingManager construct.
    class Key {
        friend std::pair<std::unique_ptr<StreamingManager>, Error> NewStreamingManager(const Context&, TaskGroup&,
                                                                                       StreamingManagerOptions);
        Key() = default;
    };

    StreamingManager(Key, const Context& ctx, TaskGroup& wg, std::unique_ptr<WorkerProcessMgr> wpm,
                     StreamingTimings timings, DeviceUsersScan scanUsers, StreamOutput output,
                     std::shared_ptr<LauncherRuns> runs);
    ~StreamingManager();
    StreamingManager(const StreamingManager&) = delete;
    StreamingManager& operator=(const StreamingManager&) = delete;

    // The camera's stream and the frame rate it announces for it (0: none),
    // which paces a stream that carries no frame rate of its own.
    void SetSourceURI(std::string uri, int cameraFrameRate = 0);
    void SetVideoDevice(std::string dev);
    // The source's jitter buffer (StreamLatency). Like the other two, a
    // change restarts a running pipeline.
    void SetStreamLatency(std::chrono::milliseconds latency);
    // An open of the device.
    void Acquire();
    // A close of the device.
    void Release();
    // Opens or closes may have been lost: count the device's users anew.
    void Recount();

private:
    friend class StreamingManagerTestPeer;

    void send(StreamingManagerCommand command);
    // Sets one field of the settings and wakes the task, which compares them
    // with the running pipeline's.
    template <class T>
    void setSetting(T StreamingSettings::*field, T value);
    void workerProcess();
    // The number of applications holding the device, with the count of
    // users corrected to what the scan shows; nullopt without a scan or when
    // it fails.
    std::optional<int> countApplications(const StreamingSettings& settings);
    // Asks the supervisor for a launcher with `settings`.
    void activate(const StreamingSettings& settings);
    // Whether an application waits for the stream; the placeholder shows meanwhile.
    void setWanted(bool value);

    const ModuleLogger log;
    const Context parentCtx;
    TaskGroup& parentWg; // kept for the owner's bookkeeping; the manager itself is not counted
    StreamingSettings curSettings;  // guarded by settingsLock
    StreamingSettings prevSettings; // the manager's task only
    HandOver<StreamingManagerCommand> commandCh;
    const std::unique_ptr<WorkerProcessMgr> wpm;
    unsigned referenceCount = 0; // the manager's task only
    bool activated = false;      // the manager's task only: the supervisor was asked to run the launcher
    bool wanted = false;         // the manager's task only: an application holds the device, as far as it knows
    const DeviceUsersScan scanUsers;
    const StreamOutput output;
    const std::shared_ptr<LauncherRuns> runs; // shared with the supervisor's start and end calls
    std::mutex settingsLock;

    const StreamingTimings timings;
    const WithCancel life; // ends with parentCtx or with this object
    std::jthread task;     // workerProcess; last, so it starts after everything above
};

// The service's one manager, set by the start sequence right after creation
// and before any task that uses it starts; not owned.
extern StreamingManager* streamMgr;

} // namespace kl
