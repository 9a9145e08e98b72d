#pragma once

// A camera's WS-Discovery side for tests: answers probes on one interface
// of a network namespace that the test made. Refuses to start anywhere else,
// so that it never answers on a real network.

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/wake_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sockaddr_in;

namespace kl::testing {

// One ProbeMatch of an answer.
struct FakeDevice {
    std::string endpoint = "urn:uuid:00000000-0000-4000-8000-000000000001";
    std::vector<std::string> scopes;
    std::string xaddrs = "http://127.0.0.1/onvif/device_service";
    std::string types = "dn:NetworkVideoTransmitter";
};

enum class FakeAnswer {
    Good,           // ProbeMatches with every device, RelatesTo the probe
    Truncated,      // the good answer cut in half: no well-formed document
    Doctype,        // the good answer behind a document type declaration with an entity
    OtherRelatesTo, // the good answer, but to another message id
    NoRelatesTo,    // the good answer without RelatesTo
};

// One datagram of the answer to a probe.
struct FakeReply {
    FakeAnswer kind = FakeAnswer::Good;
    std::vector<FakeDevice> devices; // empty: the responder's own
};

struct FakeResponderConfig {
    std::vector<FakeDevice> devices{FakeDevice{}};
    // What goes out for each probe, in order, from one socket: on `lo` the
    // datagrams arrive in that order. None: the probe is only recorded.
    std::vector<FakeReply> answers{FakeReply{}};
    // The interface by its IPv4 address, the group and the port it listens on.
    std::string interfaceAddress = "127.0.0.1";
    std::string group = "239.255.255.250";
    uint16_t port = 3702;
};

// What a probe that came in said.
struct SeenProbe {
    std::string messageId, action, to;
    std::string types; // its Types as "{namespace}local" names, blank-separated
};

// Fails unless the calling thread is in another network namespace than
// process 1; the paths are those of the two namespaces' files. Where process
// 1's cannot be read, only a namespace without any interface but loopback up
// passes.
Error requirePrivateNetwork(const std::string& own = "/proc/thread-self/ns/net",
                            const std::string& initial = "/proc/1/ns/net");

// The name of the calling thread's network namespace, as "net:[inode]".
std::string networkNamespace();

// Answers each probe (each message id once) on a thread of its own until
// destroyed. Thread-safe.
class FakeResponder {
public:
    ~FakeResponder();
    FakeResponder(const FakeResponder&) = delete;
    FakeResponder& operator=(const FakeResponder&) = delete;

    // Joins the group and starts answering; it is ready when this returns.
    static Error start(FakeResponderConfig config, std::unique_ptr<FakeResponder>& out);

    std::vector<SeenProbe> probes() const;
    // Waits until a probe came in; false after `limit` (a bound against hangs).
    bool waitForProbe(std::chrono::seconds limit = std::chrono::seconds(30)) const;

private:
    struct Key {
        explicit Key() = default;
    };

public:
    FakeResponder(Key, FakeResponderConfig config) : config_(std::move(config)) {}

private:
    void run(std::stop_token stop);
    void answer(const std::string& messageId, const sockaddr_in& from);

    FakeResponderConfig config_;
    UniqueFD sock_;
    WakeFD wake_;
    mutable std::mutex lock_;
    mutable std::condition_variable probeCame_;
    std::vector<SeenProbe> probes_; // guarded by lock_
    std::jthread thread_;           // last: joined before the rest goes
};

// The answer text a responder sends; for the program and for tests that feed
// the decoder directly.
std::string probeMatches(const std::vector<FakeDevice>& devices, const std::string& relatesTo, bool withRelatesTo);

} // namespace kl::testing
