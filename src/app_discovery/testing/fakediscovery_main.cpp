// kinolink-fakediscovery: a camera's WS-Discovery answers, for the window's
// tests, until SIGINT or SIGTERM. Runs only inside a network namespace of its
// own, never on a real network.
#include "fake_responder.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char* usage =
    "usage: kinolink-fakediscovery [options]\n"
    "  --interface ADDR   the IPv4 address of the interface to listen on (default 127.0.0.1)\n"
    "  --port N           the port (default 3702)\n"
    "  --camera NAME,HARDWARE,XADDRS\n"
    "                     a camera of the answer, its scopes' name and hardware (percent-encoded as\n"
    "                     cameras write them) and its device service addresses (repeatable;\n"
    "                     default one camera at http://127.0.0.1/onvif/device_service)\n"
    "  --answer KIND      what goes out for each probe, in order: good, truncated, doctype,\n"
    "                     other-relates-to, no-relates-to (repeatable; default good)\n"
    "Refuses to run in the initial network namespace (status 2). Prints\n"
    "\"ready on GROUP:PORT in net:[INODE]\" on standard output once it answers.\n";

// Names must match exactly; for an unknown one the result is left as it was.
bool parseAnswer(const std::string& kind, kl::testing::FakeAnswer& out)
{
    using kl::testing::FakeAnswer;
    const std::pair<const char*, FakeAnswer> kinds[] = {
        {"good", FakeAnswer::Good},
        {"truncated", FakeAnswer::Truncated},
        {"doctype", FakeAnswer::Doctype},
        {"other-relates-to", FakeAnswer::OtherRelatesTo},
        {"no-relates-to", FakeAnswer::NoRelatesTo},
    };
    for (const auto& [name, value] : kinds) {
        if (kind == name) {
            out = value;
            return true;
        }
    }
    return false;
}

bool parseCamera(const std::string& arg, size_t number, kl::testing::FakeDevice& out)
{
    // Only the first two commas separate, so later ones stay in the addresses. "Door,C1,x" has
    // them at 4 and 7, which gives the name "Door", two characters from 5 for the hardware "C1",
    // and "x" from 8 on. With no comma at all, second takes over npos from first and the argument
    // is refused.
    const size_t first = arg.find(','), second = first == std::string::npos ? first : arg.find(',', first + 1);
    if (second == std::string::npos)
        return false;
    char endpoint[64];
    // The number fills the last group as twelve hexadecimal digits, so the tenth camera ends in
    // 00000000000a. Distinct endpoints matter because a search lists cameras with the same one
    // only once.
    std::snprintf(endpoint, sizeof endpoint, "urn:uuid:00000000-0000-4000-8000-%012zx", number);
    out.endpoint = endpoint;
    out.scopes = {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/" + arg.substr(0, first),
                  "onvif://www.onvif.org/hardware/" + arg.substr(first + 1, second - first - 1)};
    out.xaddrs = arg.substr(second + 1);
    return true;
}

} // namespace

// The status tells a caller what happened: 2 for bad arguments or a refused namespace, 1 when the
// responder could not start, 0 after the help text or a stop signal.
int main(int argc, char** argv)
{
    kl::testing::FakeResponderConfig config;
    std::vector<kl::testing::FakeDevice> cameras;
    std::vector<kl::testing::FakeReply> answers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Guards each read of the following argument. An option that needs a value but comes last
        // matches no branch and is reported as unknown.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == "--interface" && hasValue) {
            config.interfaceAddress = argv[++i];
        } else if (arg == "--port" && hasValue) {
            config.port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--camera" && hasValue) {
            kl::testing::FakeDevice camera;
            if (!parseCamera(argv[++i], cameras.size() + 1, camera)) {
                std::fprintf(stderr, "kinolink-fakediscovery: bad --camera %s\n%s", argv[i], usage);
                return 2;
            }
            cameras.push_back(camera);
        } else if (arg == "--answer" && hasValue) {
            kl::testing::FakeAnswer kind{};
            if (!parseAnswer(argv[++i], kind)) {
                std::fprintf(stderr, "kinolink-fakediscovery: bad --answer %s\n%s", argv[i], usage);
                return 2;
            }
            answers.push_back({kind, {}});
        } else {
            std::fprintf(stderr, "kinolink-fakediscovery: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
    }
    // Cameras given as arguments replace the default one instead of joining it, and the same goes
    // for the answers below.
    if (!cameras.empty())
        config.devices = cameras;
    if (!answers.empty())
        config.answers = answers;

    // Starting the responder makes the same check, but there a refusal could not be told from
    // other failures; here it gets its own status.
    if (kl::Error err = kl::testing::requirePrivateNetwork()) {
        std::fprintf(stderr, "kinolink-fakediscovery: %s\n", err.message().c_str());
        return 2;
    }
    // The signals wait in sigwait, blocked before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The responder's thread inherits this mask. If it left the signals unblocked, one could be
    // delivered there and end the process before the probes are printed.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<kl::testing::FakeResponder> responder;
    if (kl::Error err = kl::testing::FakeResponder::start(config, responder)) {
        std::fprintf(stderr, "kinolink-fakediscovery: %s\n", err.message().c_str());
        return 1;
    }
    std::printf("ready on %s:%u in %s\n", config.group.c_str(), static_cast<unsigned>(config.port),
                kl::testing::networkNamespace().c_str());
    // Standard output into a pipe is buffered in full, so without the flush a test waiting for
    // this line would not see it while the program sleeps in sigwait.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // One line for each datagram recorded, so the repeat of a probe shows up with the same id
    // again. The responder is still running here; its destructor ends the thread on return.
    for (const kl::testing::SeenProbe& p : responder->probes())
        std::fprintf(stderr, "probe %s\n", p.messageId.c_str());
    return 0;
}
