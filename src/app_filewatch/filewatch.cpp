/*
 * Watches a device by an inotify watch on its directory, so the node itself need not exist yet and
 * may be recreated. Events pass through two threads: the reader takes them from the kernel, keeps
 * those whose cleaned path equals the watched path and hands them over one by one; the watcher's
 * task turns them into handler calls. A slow handler therefore holds up the reader and lets the
 * kernel's queue fill, which is reported as an overflow in its place among the events. When the
 * context ends, the task joins the reader before it leaves the task group.
 */
#include "filewatch.h"

#include "core/format.h"
#include "core/hand_over.h"
#include "core/unique_fd.h"
#include "core/wake_fd.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace kl {

const ModuleLogger log_filewatch("inotify");

std::string cleanPath(const std::string& path)
{
    if (path.empty())
        return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes path.size(), so the last part is taken even when empty; start then
    // becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            // "/a/../b" drops "a" and gives "/b"; "/../x" gives "/x" as nothing lies above the
            // root; "../../x" keeps both, since a leading ".." has nothing to cancel.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string dirOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // The slash is kept so that "/video10" yields "/", while a bare "video10" yields "" and so
    // ".".
    return cleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

namespace {

constexpr uint32_t watchMask = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN; // 56

struct WatchEvent {
    uint32_t mask = 0;
    uint32_t cookie = 0;
    bool endMarker = false;
    bool overflow = false; // events were lost here
};

// The inotify instance with its one watch on the device's directory.
// Its reader runs on its own thread and hands the device's events, one at a
// time and in the kernel's order, to the watcher's task.
class DeviceWatch {
public:
    static Error open(const std::string& watchPath, DeviceWatch& watch)
    {
        watch.watchPath_ = watchPath;
        watch.dir_ = dirOf(watchPath);
        watch.inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!watch.inotify_.isValid())
            return Error("inotify_init1: " + errnoText(errno));
        watch.wd_ = inotify_add_watch(watch.inotify_.get(), watch.dir_.c_str(), watchMask);
        if (watch.wd_ < 0)
            return pathError("inotify_add_watch", watch.dir_, errno);
        return WakeFD::open(watch.wake_);
    }

    // Reads until `ctx` ends; then removes the watch and closes the instance.
    void readEvents(const Context& ctx, HandOver<WatchEvent>& events)
    {
        // poll() has no timeout, so this wake-up is what ends its wait. If the stop came first,
        // the callback runs at once.
        std::stop_callback wakeOnEnd(ctx.stopToken(), [this] { wake_.wake(); });
        // Aligned because events are read in place. An event for "video10" takes 16 bytes of
        // header and 16 of padded name, so one read holds up to 2048.
        alignas(inotify_event) char buf[64 * 1024];
        bool reading = true;
        while (reading && !ctx.done()) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                reading = false;
                break;
            }
            if (fds[1].revents)
                break;
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                reading = false;
                break;
            }
            const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n < static_cast<ssize_t>(sizeof(inotify_event))) {
                reading = false;
                break;
            }
            for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + pos);
                // Moves on before the checks below, so that a skipped event is still passed over.
                pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // Comes before the name check: an overflow event carries no name and would be
                // dropped there.
                if (ev->mask & IN_Q_OVERFLOW) {
                    log_filewatch.warningf("event queue overflow: opens or closes of %s were lost", watchPath_);
                    if (!events.send(ctx, WatchEvent{0, 0, false, true}))
                        break;
                    continue;
                }
                // The name is padded with zero bytes.
                const std::string name(ev->name, strnlen(ev->name, ev->len));
                // watchPath_ is compared as it was given, so a path that is not already clean,
                // such as "/dev//video10", matches no event.
                if (cleanPath(dir_ + "/" + name) != watchPath_)
                    continue;
                // This break leaves only the inner loop; the outer condition then looks at the
                // context.
                if (!events.send(ctx, WatchEvent{ev->mask, ev->cookie, false}))
                    break;
            }
        }
        if (!reading)
            events.send(ctx, WatchEvent{0, 0, true}); // the end marker; silence after it
        inotify_rm_watch(inotify_.get(), wd_);
        inotify_.reset();
    }

private:
    std::string watchPath_;
    std::string dir_;
    UniqueFD inotify_;
    int wd_ = -1;
    WakeFD wake_;
};

void watcherProcessEvents(const Context& ctx, TaskGroup& wg, DeviceWatch watch, const DeviceUseHandlers& handlers)
{
    log_filewatch.info("file watcher started");
    HandOver<WatchEvent> events;
    // The reader borrows `watch`, `events` and `ctx` from this frame, hence the join below.
    std::jthread reader([&] { watch.readEvents(ctx, events); });
    // An end marker has mask 0 and calls no handler; the task then waits here until `ctx` ends.
    while (auto event = events.receive(ctx)) {
        if (event->overflow && handlers.Recount)
            handlers.Recount();
        if (event->mask & IN_OPEN)
            handlers.Acquire();
        if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE))
            handlers.Release();
    }
    reader.join();
    log_filewatch.info("file watcher finished");
    wg.done();
}

} // namespace

Error initializeFileWatch(const Context& ctx, TaskGroup& wg, const std::string& watchPath, DeviceUseHandlers handlers)
{
    log_filewatch.info("file watcher starting up");
    DeviceWatch watch;
    if (Error err = DeviceWatch::open(watchPath, watch))
        return errorf("watch failed, err=%w", err);
    // Counted before the thread exists, so a wait on `wg` cannot miss a task that has yet to run.
    wg.add();
    // The task ends after the cancellation of `ctx`, and shutdown waits for it
    // through `wg`, so it needs no owner to join it.
    std::thread(watcherProcessEvents, ctx, std::ref(wg), std::move(watch), std::move(handlers)).detach();
    return {};
}

} // namespace kl
