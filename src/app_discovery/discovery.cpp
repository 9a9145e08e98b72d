/*
 * Runs a camera search over one non-blocking UDP socket: the same probe leaves through each usable
 * IPv4 interface, at the start and once more shortly after, and the datagrams that come back are
 * decoded and gathered until the time, the list's limit or the context ends the wait. One thread
 * sleeps in poll on the socket and on a wake descriptor, which a stop callback signals so that
 * cancelling need not wait for a timeout. Answers are matched against a single message id, so both
 * sendings share one text. The caller's list is filled only at the end; a failed search leaves it
 * empty.
 */
#include "discovery.h"

#include "ws_discovery.h"

#include "core/format.h"
#include "core/unique_fd.h"
#include "core/wake_fd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stop_token>

namespace kl {

namespace {

using Clock = std::chrono::steady_clock;

// The WS-Discovery answer over UDP is one datagram; none is larger.
constexpr size_t maxDatagram = 65536;
// SOAP over UDP sends a multicast message twice, the repeat a moment later.
constexpr auto repeatAfter = std::chrono::milliseconds(200);

struct Interface {
    unsigned index = 0;
    std::string name; // for the errors of sending through it
    in_addr address{};
};

// The IPv4 interfaces that are up and can multicast, one address each.
Error multicastInterfaces(std::vector<Interface>& out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return Error("getifaddrs: " + errnoText(errno));
    std::vector<Interface> found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name)
            continue;
        if ((i->ifa_flags & (IFF_UP | IFF_MULTICAST)) != (IFF_UP | IFF_MULTICAST))
            continue;
        // An address label such as "eth0:1" belongs to eth0.
        const std::string label(i->ifa_name);
        // Without a colon, find gives npos and substr keeps the whole label; "eth0:1" is cut to
        // "eth0".
        const std::string name = label.substr(0, label.find(':'));
        const unsigned index = if_nametoindex(name.c_str());
        if (index == 0)
            continue;
        // An interface with several addresses is listed once for each of them. The first one
        // stands for it, so the probe does not leave twice through the same interface.
        if (std::any_of(found.begin(), found.end(), [&](const Interface& f) { return f.index == index; }))
            continue;
        found.push_back({index, name, reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr});
    }
    freeifaddrs(list);
    out = std::move(found);
    return {};
}

// Sends the probe out of every interface; fails when it left through none.
Error sendProbe(int fd, const std::vector<Interface>& interfaces, const sockaddr_in& to, const std::string& probe)
{
    // With an empty list this would stay without an error and count as success, so the caller
    // rules that out first. A failing interface does not stop the rest: two failures and one
    // success give no error.
    Error last;
    size_t sent = 0;
    for (const Interface& i : interfaces) {
        ip_mreqn through{};
        through.imr_address = i.address;
        through.imr_ifindex = static_cast<int>(i.index);
        // The outgoing interface is a setting of the socket, so it has to be changed before each
        // send. Sharing one socket keeps one local port to which the answers from all networks
        // return.
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) != 0) {
            last = Error(std::string("set the interface ") + i.name + ": " + errnoText(errno));
            continue;
        }
        if (sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            last = Error(std::string("send the probe on ") + i.name + ": " + errnoText(errno));
            continue;
        }
        ++sent;
    }
    return sent > 0 ? Error() : last;
}

// The answers collected so far: each camera once, by its endpoint reference
// (or its address when it has none), in the order they came.
class Answers {
public:
    explicit Answers(size_t cap) : cap_(cap) {}

    void take(std::string_view datagram, std::string_view messageId)
    {
        std::vector<discovery::ProbeMatch> matches;
        if (discovery::decodeProbeMatches(datagram, messageId, matches))
            return;
        for (const discovery::ProbeMatch& match : matches) {
            DiscoveredCamera camera;
            // The limit is checked for each match, because one datagram can carry more matches
            // than there is room left for.
            if (full() || !discovery::cameraOf(match, camera))
                continue;
            // The prefixes keep the two kinds of key apart, so an endpoint reference that reads
            // like an address cannot hide another camera. The key is built before the camera is
            // moved from.
            const std::string key = match.endpoint.empty() ? "xaddr " + camera.xaddr : "ref " + match.endpoint;
            if (keys_.insert(key).second)
                cameras_.push_back(std::move(camera));
        }
    }

    bool full() const { return cameras_.size() >= cap_; }
    std::vector<DiscoveredCamera> sorted() &&
    {
        // Being stable, the sort leaves cameras that compare equal in the order their answers
        // came.
        std::stable_sort(cameras_.begin(), cameras_.end(), discovery::listedBefore);
        return std::move(cameras_);
    }

private:
    size_t cap_;
    std::set<std::string> keys_;
    std::vector<DiscoveredCamera> cameras_;
};

int pollTimeout(Clock::time_point now, Clock::time_point until)
{
    if (until <= now)
        return 0;
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once and the
    // loop spin until the time is reached. The cap keeps the value within int; a longer wait just
    // goes round the loop again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

} // namespace

Error discoverCameras(const Context& ctx, const DiscoveryOptions& options, std::vector<DiscoveredCamera>& out)
{
    out.clear();
    if (ctx.done())
        return errorf("discover cameras failed, err=%w", ctx.err());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    // IN_MULTICAST expects host byte order, hence the ntohl.
    if (inet_pton(AF_INET, options.group.c_str(), &to.sin_addr) != 1 || !IN_MULTICAST(ntohl(to.sin_addr.s_addr)))
        return errorf("discovery group %q is no IPv4 multicast address", options.group);
    if (options.maxCameras == 0)
        return {};

    std::string messageId;
    if (Error err = discovery::newMessageId(messageId))
        return errorf("make the probe's message id failed, err=%w", err);
    const std::string probe = discovery::probeMessage(messageId);

    std::vector<Interface> interfaces;
    if (Error err = multicastInterfaces(interfaces))
        return errorf("list the network interfaces failed, err=%w", err);
    if (interfaces.empty())
        return Error("no network interface is up and can multicast");

    UniqueFD sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.isValid())
        return Error("socket: " + errnoText(errno));
    // The probe stays on the local network.
    const int ttl = 1;
    setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    WakeFD wake;
    if (Error err = WakeFD::open(wake))
        return err;
    // Declared after the wake descriptor, so it is destroyed first: its destructor waits for a
    // callback running on another thread, which therefore never touches a closed descriptor. If
    // the context has already ended, the callback runs right here and the first poll returns at
    // once.
    std::stop_callback wakeOnEnd(ctx.stopToken(), [&wake] { wake.wake(); });

    if (Error err = sendProbe(sock.get(), interfaces, to, probe))
        return errorf("send the probe failed, err=%w", err);
    // The listening time starts once the first probe is out, so slow sending does not shorten it.
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + options.listen;
    const Clock::time_point repeatAt = start + repeatAfter;
    bool repeated = false;

    Answers answers(options.maxCameras);
    std::vector<char> buffer(maxDatagram);
    while (!answers.full()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // Marked as done before sending, so the repeat is tried once even if it fails. Its error
        // is dropped because the first probe already went out.
        if (!repeated && now >= repeatAt) {
            repeated = true;
            (void)sendProbe(sock.get(), interfaces, to, probe);
        }
        pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        // Until the repeat is due, poll wakes for whichever comes first: with 3000 ms of listening
        // that is the repeat at 200 ms, with 100 ms it is the deadline and no repeat is sent.
        const int timeout = pollTimeout(now, repeated ? deadline : std::min(repeatAt, deadline));
        if (poll(fds, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return Error("poll: " + errnoText(errno));
        }
        if (fds[1].revents || ctx.done())
            return errorf("wait for answers failed, err=%w", ctx.err());
        // POLLERR is let through as well, since the recv below fetches and clears a pending socket
        // error; skipping it would make poll report it again without a pause.
        if (!(fds[0].revents & (POLLIN | POLLERR)))
            continue;
        // Up to the deadline even while datagrams keep coming.
        while (!answers.full() && Clock::now() < deadline && !ctx.done()) {
            // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the
            // buffer, which is what lets the check below notice a cut one.
            const ssize_t n = recv(sock.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0)
                break;
            // A datagram cut to the buffer is no answer.
            if (static_cast<size_t>(n) >= buffer.size())
                continue;
            answers.take(std::string_view(buffer.data(), static_cast<size_t>(n)), messageId);
        }
    }
    out = std::move(answers).sorted();
    return {};
}

} // namespace kl
