#pragma once

// A fake ONVIF camera for tests, benchmarks and local trials: the device and
// media services over HTTP on a loopback address. It checks the form of every
// request, the WS-Security digest and, where told to, HTTP Digest or Basic
// authentication, answers the way real cameras do (their prefixes, vendor
// extensions), and can be told to misbehave.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kl::testing {

// How the camera answers one operation.
enum class Misbehaviour {
    None,
    HttpStatus,      // `status` with a short text body (401 adds a Digest challenge unless `challenge` is off)
    Fault,           // HTTP 500 with a SOAP fault of `faultCodes`
    TwoBodyElements, // the answer element twice in Body
    BadDuration,     // a duration element that is not ISO 8601
    Slow,            // the answer after `delay`
    Hang,            // no answer until the camera stops
    StallBody,       // headers and half of the body, then nothing until the camera stops
    Oversized,       // a valid answer padded beyond 4 MiB
    DtdBomb,         // nested entity definitions ("billion laughs")
    ExternalEntity,  // an entity that names a file
    NotXml,          // a body that is not XML
};

struct MisbehaviourSetting {
    Misbehaviour kind = Misbehaviour::None;
    int status = 401;
    std::vector<std::string> faultCodes = {"env:Receiver", "ter:ActionNotSupported"};
    std::chrono::milliseconds delay{0};
    bool challenge = true;
};

// Prefixes and namespace declarations of the answers, as different vendors write them.
enum class AnswerStyle {
    SoapEnv, // SOAP-ENV:, tds:, trt:, tt:, declared on Envelope, with vendor extensions
    Env,     // env:, tds:, trt:, tt:, declared on Envelope
    Local,   // s: on Envelope; other prefixes declared on the answer element itself
};

// One media profile and its video encoder configuration.
struct FakeProfile {
    std::string name;
    std::string token;
    int frameRateLimit = 25; // 0: the encoder configuration names no frame rate limit
    std::string encoding = "H264"; // empty: no Encoding element
    int width = 1920, height = 1080; // 0 for both: no Resolution element
    std::string streamUri = {};      // what GetStreamUri reports for it; empty: the camera's streamUri
};

// The HTTP authentication the camera demands on top of WS-Security.
enum class HttpAuth {
    None,
    Digest,       // RFC 7616 with qop "auth" and MD5
    DigestSha256, // the same with SHA-256
    Basic,        // the only scheme offered
    DigestOrBasic, // both offered (Digest with MD5), either taken
};

// What the camera saw of one request.
struct SeenRequest {
    std::string path;
    std::string operation;   // local name of the Body's element
    std::string contentType;
    bool soapAction = false; // a SOAPAction header was present
    bool security = false;   // a Security header was present
    std::string username, nonce, created, profileToken;
    bool authenticated = false; // the digest and Created were right
    std::string httpScheme;     // of its Authorization header: "Digest", "Basic" or empty
    bool httpAuthenticated = false; // that header carried the right credentials
    std::vector<std::string> violations; // deviations from the expected form
    std::string body;
};

struct FakeCameraConfig {
    std::string host = "127.0.0.1";
    int port = 0; // 0: a free port
    // Empty user: the camera does not ask for authentication.
    std::string user = "admin";
    std::string password = "secret";
    // With a user: every request but GetSystemDateAndTime must pass it, or is
    // answered 401 with a challenge of the scheme (a new nonce for Digest).
    HttpAuth httpAuth = HttpAuth::None;
    std::string devicePath = "/onvif/device_service";
    std::string mediaPath = "/onvif/Media";
    // Reported in the capabilities; empty: http://<host>:<port><mediaPath>.
    std::string mediaXAddr;
    // Whether the capabilities hold the Device and the Media section.
    bool reportDevice = true, reportMedia = true;
    std::vector<FakeProfile> profiles = {{"mainStream", "Profile_1"}};
    std::string streamUri = "rtsp://127.0.0.1:554/Streaming/Channels/101";
    // The camera's clock: the local clock plus this offset.
    std::chrono::seconds clockOffset{0};
    bool reportUtc = true;
    std::string tz = "UTC0";
    // How far Created may be from the camera's clock.
    std::chrono::seconds createdWindow{300};
    AnswerStyle style = AnswerStyle::SoapEnv;
    // Sets TCP_NODELAY on its connections; off, an answer's head and body may
    // wait for the client's delayed ACK on a connection in use, as with many cameras.
    bool tcpNoDelay = false;
    // A request of the wrong form is answered with a fault (else only recorded).
    bool strictForm = true;
    // Operation name ("GetCapabilities", ...; "*" for all) to misbehaviour.
    std::map<std::string, MisbehaviourSetting> misbehave;
    // Called on the server's thread for each request before it is answered.
    std::function<void(const SeenRequest& request)> onRequest;
    std::string manufacturer = "Kinolink", model = "FakeCam 1", firmware = "V5.5.0 build 200101",
                serial = "FC0123456789", hardwareId = "88";
};

class FakeCamera {
public:
    explicit FakeCamera(FakeCameraConfig config);
    ~FakeCamera();
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    // False when the address could not be bound.
    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    // "host:port", as the client's camera address.
    std::string address() const;

    std::vector<SeenRequest> requests() const;
    std::vector<std::string> operations() const;
    // The requests answered 401 for want of HTTP credentials, which requests() leaves out.
    std::vector<SeenRequest> challenged() const;
    // Every form violation of every request so far.
    std::vector<std::string> violations() const;
    // Waits until `n` requests arrived; false when `limit` passed first (a bound against hangs).
    bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // The camera's clock now.
    std::chrono::system_clock::time_point cameraNow() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = -1;
    std::thread server_;
};

// A document type declaration whose entity lol9 expands to 10^9 "lol"s (the
// billion laughs), for answers that a safe XML reader must refuse.
std::string billionLaughsDoctype();

} // namespace kl::testing
