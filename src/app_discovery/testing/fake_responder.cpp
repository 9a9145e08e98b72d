/*
 * Plays the camera's part in a discovery exchange so that a search can be tested without hardware.
 * Starting checks the network namespace, prepares a multicast socket and hands it to a thread,
 * which decodes incoming probes, records them and sends the configured replies to the sender.
 * Replies are built from one good answer text, which is sent as it is, damaged or related to
 * another probe. The recorded probes are the state shared with callers and are guarded by a mutex;
 * the configuration is left unchanged once the thread runs, so it is read without a lock.
 */
#include "fake_responder.h"

#include "app_discovery/ws_discovery.h"
#include "app_onvif/soap.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace kl::testing {

namespace {

// The probe's Types with each prefix resolved as the probe's own namespace
// declarations bind it.
std::string resolvedTypes(const xmlNode* types)
{
    // For example, "dn:NetworkVideoTransmitter" becomes the namespace bound to dn in braces,
    // followed by "NetworkVideoTransmitter". This lets a test compare types whatever prefix the
    // sender chose. A prefix that is not bound gives empty braces.
    std::string out;
    for (const std::string& qname : discovery::splitList(onvif::textOf(types))) {
        const size_t colon = qname.find(':');
        const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
        // A null prefix asks libxml2 for the default namespace, which is the one a name without a
        // colon belongs to. The cast is there because the function takes a non-const node, though
        // it is only searched from here.
        const xmlNs* ns = xmlSearchNs(types->doc, const_cast<xmlNode*>(types),
                                      prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
        const std::string uri = ns ? reinterpret_cast<const char*>(ns->href) : "";
        if (!out.empty())
            out += ' ';
        out += "{" + uri + "}" + (colon == std::string::npos ? qname : qname.substr(colon + 1));
    }
    return out;
}

bool decodeProbe(const std::string& datagram, SeenProbe& out)
{
    onvif::SoapAnswer message;
    if (onvif::decodeEnvelope(datagram, message))
        return false;
    if (!onvif::isElement(message.element, discovery::nsDiscovery, "Probe"))
        return false;
    const xmlNode* header = onvif::childElement(xmlDocGetRootElement(message.doc.get()), onvif::nsSoap, "Header");
    const auto field = [&](const char* name) {
        return discovery::trimmed(onvif::textOf(onvif::childElement(header, discovery::nsAddressing, name)));
    };
    out.messageId = field("MessageID");
    out.action = field("Action");
    out.to = field("To");
    if (const xmlNode* types = onvif::childElement(message.element, discovery::nsDiscovery, "Types"))
        out.types = resolvedTypes(types);
    // An answer has to name the message id it relates to, so a probe without one is dropped. The
    // action, the address and the types are only recorded for tests to inspect, and may be empty.
    return !out.messageId.empty();
}

Error inodeOf(const std::string& path, ino_t& out)
{
    struct stat st{};
    // stat follows the link in /proc to the namespace itself, so equal inode numbers mean the same
    // namespace. lstat would describe the link instead and the comparison would say nothing.
    if (stat(path.c_str(), &st) != 0)
        return pathError("stat", path, errno);
    out = st.st_ino;
    return {};
}

constexpr ino_t initialNetInode = 0xEFFFFFF9;

// The name of an interface of the calling thread's namespace that is up and
// no loopback; empty when there is none.
std::string upInterfaceBesidesLoopback()
{
    ifaddrs* list = nullptr;
    // A failure returns a text instead of an empty name, because the caller takes empty as proof
    // that nothing but loopback is up. Not knowing therefore leads to a refusal.
    if (getifaddrs(&list) != 0)
        return "an interface (getifaddrs failed)";
    std::string found;
    for (const ifaddrs* i = list; i && found.empty(); i = i->ifa_next)
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK) && i->ifa_name)
            found = i->ifa_name;
    freeifaddrs(list);
    return found;
}

} // namespace

Error requirePrivateNetwork(const std::string& own, const std::string& initial)
{
    const Error refused("refusing to answer WS-Discovery probes in the initial network namespace: "
                        "run inside a network namespace of its own (unshare -n)");
    // Two tests decide: the fixed inode number, then a comparison with the namespace of process 1.
    // If the thread's own namespace cannot be read, the answer is an error too, so success needs
    // positive evidence.
    ino_t mine = 0, first = 0;
    if (Error err = inodeOf(own, mine))
        return err;
    // Recent kernels give the initial namespace this fixed number.
    if (mine == initialNetInode)
        return refused;
    if (Error err = inodeOf(initial, first)) {
        // Process 1 may hide its namespaces even from root; then only a
        // namespace in which no interface but loopback is up will do.
        if (const std::string up = upInterfaceBesidesLoopback(); !up.empty())
            return Error(err.message() + ", and " + up + " is up: " + refused.message());
        return {};
    }
    if (mine == first)
        return refused;
    return {};
}

std::string networkNamespace()
{
    char target[64] = {};
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty name.
    const ssize_t n = readlink("/proc/thread-self/ns/net", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::string probeMatches(const std::vector<FakeDevice>& devices, const std::string& relatesTo, bool withRelatesTo)
{
    std::string m = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    m += onvif::nsSoap;
    m += "\" xmlns:wsa=\"";
    m += discovery::nsAddressing;
    m += "\" xmlns:d=\"";
    m += discovery::nsDiscovery;
    m += "\" xmlns:dn=\"";
    m += discovery::nsNetwork;
    m += "\"><SOAP-ENV:Header><wsa:MessageID>urn:uuid:5a1c0f3e-0000-4000-8000-00000000beef</wsa:MessageID>";
    // Without the flag the relatesTo argument is ignored and the element is left out entirely,
    // which differs from sending it empty.
    if (withRelatesTo)
        m += "<wsa:RelatesTo>" + onvif::xmlEscape(relatesTo) + "</wsa:RelatesTo>";
    m += "<wsa:To SOAP-ENV:mustUnderstand=\"true\">";
    m += discovery::anonymousAddress;
    m += "</wsa:To><wsa:Action SOAP-ENV:mustUnderstand=\"true\">";
    m += discovery::probeMatchesAction;
    m += "</wsa:Action></SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches>";
    for (const FakeDevice& d : devices) {
        // Scopes travel as one blank-separated list, so they are joined first and escaped as a
        // whole where they are inserted. A scope that contains a blank would be read back as two.
        std::string scopes;
        for (const std::string& s : d.scopes)
            scopes += (scopes.empty() ? "" : " ") + s;
        m += "<d:ProbeMatch><wsa:EndpointReference><wsa:Address>" + onvif::xmlEscape(d.endpoint)
             + "</wsa:Address></wsa:EndpointReference><d:Types>" + onvif::xmlEscape(d.types) + "</d:Types><d:Scopes>"
             + onvif::xmlEscape(scopes) + "</d:Scopes><d:XAddrs>" + onvif::xmlEscape(d.xaddrs)
             + "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>";
    }
    m += "</d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return m;
}

Error FakeResponder::start(FakeResponderConfig config, std::unique_ptr<FakeResponder>& out)
{
    // Checked before any socket exists, so a refused start has touched no network.
    if (Error err = requirePrivateNetwork())
        return err;
    auto r = std::make_unique<FakeResponder>(Key{}, std::move(config));
    in_addr group{}, iface{};
    if (inet_pton(AF_INET, r->config_.group.c_str(), &group) != 1)
        return Error("not an IPv4 group: " + r->config_.group);
    if (inet_pton(AF_INET, r->config_.interfaceAddress.c_str(), &iface) != 1)
        return Error("not an IPv4 interface address: " + r->config_.interfaceAddress);

    r->sock_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!r->sock_.isValid())
        return Error("socket: " + errnoText(errno));
    const int one = 1, zero = 0;
    // Several cameras share the port, as on a real network they share the group.
    setsockopt(r->sock_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only the group joined here, whatever other sockets joined.
    setsockopt(r->sock_.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(r->config_.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(r->sock_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return Error("bind port " + std::to_string(r->config_.port) + ": " + errnoText(errno));
    // The interface index stays zero, so the kernel picks the interface by its address.
    ip_mreqn join{};
    join.imr_multiaddr = group;
    join.imr_address = iface;
    if (setsockopt(r->sock_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
        return Error("join " + r->config_.group + " on " + r->config_.interfaceAddress + ": " + errnoText(errno));
    if (Error err = WakeFD::open(r->wake_))
        return err;
    // Started last, when the socket is bound, the group joined and the wake descriptor open: a
    // probe sent right after start returns waits in the socket even if the thread has not reached
    // poll yet. The raw pointer stays valid because moving the unique_ptr does not move the
    // object.
    r->thread_ = std::jthread([raw = r.get()](std::stop_token stop) { raw->run(stop); });
    out = std::move(r);
    return {};
}

FakeResponder::~FakeResponder()
{
    // No thread exists when start failed halfway. Otherwise the stop request alone would go
    // unnoticed, as the thread sleeps in poll without a timeout; the wake gets it out, and only
    // then can the join finish.
    if (thread_.joinable()) {
        thread_.request_stop();
        wake_.wake();
        thread_.join();
    }
}

std::vector<SeenProbe> FakeResponder::probes() const
{
    // Returns a copy, so the caller can walk through it while the thread adds more.
    std::lock_guard guard(lock_);
    return probes_;
}

bool FakeResponder::waitForProbe(std::chrono::seconds limit) const
{
    std::unique_lock lock(lock_);
    // The predicate covers a probe that came before the call as well as spurious wakeups, and its
    // final value is the result.
    return probeCame_.wait_for(lock, limit, [this] { return !probes_.empty(); });
}

void FakeResponder::run(std::stop_token stop)
{
    // Only this thread uses the set, so it needs no lock.
    std::set<std::string> answered;
    std::vector<char> buffer(65536);
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        // After EINTR both revents are still zero, so the code falls through to a receive that
        // finds nothing or a waiting probe, then polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(sock_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // The socket does not block, so this is the usual way out once the queued datagrams
            // are read.
            if (n < 0)
                break;
            SeenProbe probe;
            if (!decodeProbe(std::string(buffer.data(), static_cast<size_t>(n)), probe))
                continue;
            {
                // Recorded before it is answered, so a test that has received the answer also
                // finds the probe. Repeats are recorded too: a probe that arrives twice gives two
                // entries but one round of replies.
                std::lock_guard guard(lock_);
                probes_.push_back(probe);
            }
            probeCame_.notify_all();
            // A probe comes more than once (its repeat, or through more than one interface).
            if (answered.insert(probe.messageId).second)
                answer(probe.messageId, from);
        }
    }
}

void FakeResponder::answer(const std::string& messageId, const sockaddr_in& from)
{
    for (const FakeReply& reply : config_.answers) {
        const std::vector<FakeDevice>& devices = reply.devices.empty() ? config_.devices : reply.devices;
        const std::string good = probeMatches(devices, messageId, true);
        std::string text;
        switch (reply.kind) {
        case FakeAnswer::Good:
            text = good;
            break;
        case FakeAnswer::Truncated:
            text = good.substr(0, good.size() / 2);
            break;
        case FakeAnswer::Doctype: {
            // The position just after the XML declaration, because a document type declaration
            // must stand between it and the root element. The rest of the answer stays as it was.
            const size_t body = good.find("?>") + 2;
            text = good.substr(0, body) + "<!DOCTYPE e [<!ENTITY x \"camera\">]>" + good.substr(body);
            break;
        }
        case FakeAnswer::OtherRelatesTo:
            text = probeMatches(devices, "urn:uuid:00000000-1111-4222-8333-444444444444", true);
            break;
        case FakeAnswer::NoRelatesTo:
            text = probeMatches(devices, "", false);
            break;
        }
        // Goes to the address and port the probe came from, not to the group.
        sendto(sock_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
}

} // namespace kl::testing
