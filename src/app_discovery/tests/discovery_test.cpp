// The camera search against fake cameras' responders, each case in a network
// namespace of its own (private_network.h): nothing reaches any other network.

#include "app_discovery/discovery.h"
#include "app_discovery/testing/fake_responder.h"
#include "app_discovery/ws_discovery.h"
#include "app_discovery/testing/private_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeDevice;
using testing::FakeReply;
using testing::FakeResponder;
using testing::FakeResponderConfig;

// No members of its own: the cases are reported under this name, and the base's SetUp and TearDown
// run around each of them, so no two cases share a namespace.
class Discovery : public testing::PrivateNetwork {};

// Answers come over `lo` within moments; a search that expects a full list
// ends when it has it, this is only its bound against a hang.
constexpr auto patience = 30s;
// A search that must come back empty listens this long, a machine four times
// slower included.
constexpr auto quiet = 1500ms;

// The name and hardware go into the scopes as they are, so a caller percent-encodes them first.
// The number makes the endpoint reference distinct (n = 1 ends in 000000000001); two devices with
// the same n are one camera to the search.
FakeDevice device(int n, std::string name, std::string hardware, std::string xaddrs)
{
    // Nine characters of prefix, 36 of UUID and the NUL take 46 of the 64 bytes. A 32-bit int
    // prints in at most 11 characters, so the padding to 12 keeps the length the same for any n.
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "urn:uuid:6c1e2a40-0000-4000-8000-%012d", n);
    return {endpoint,
            {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/" + name,
             "onvif://www.onvif.org/hardware/" + hardware, "onvif://www.onvif.org/location/"},
            std::move(xaddrs)};
}

// A failed start is only recorded here, because the ASSERT macros need a function that returns
// void. A caller therefore asserts on the pointer before it uses it.
std::unique_ptr<FakeResponder> responder(FakeResponderConfig config)
{
    std::unique_ptr<FakeResponder> r;
    const Error err = FakeResponder::start(std::move(config), r);
    EXPECT_FALSE(err) << err.message();
    return r;
}

// Every case searches through here, not through discoverCameras directly. An Error is true when it
// holds a failure, so a refused namespace comes back like a failed search, and the caller's check
// on the result fails the case.
Error search(const Context& ctx, DiscoveryOptions options, std::vector<DiscoveredCamera>& out)
{
    // Never outside the namespace of the case, whatever went wrong before.
    if (Error outside = testing::requirePrivateNetwork())
        return outside;
    return discoverCameras(ctx, options, out);
}

// The count is both the cap and the way to end early. Ask for no more cameras than the responders
// offer: with one more than that, the search listens for the whole of patience.
DiscoveryOptions expecting(size_t cameras)
{
    DiscoveryOptions o;
    o.listen = patience;
    o.maxCameras = cameras;
    return o;
}

TEST_F(Discovery, TwoCamerasAreListedWithTheirNamesHardwareAndAddresses)
{
    FakeResponderConfig yard, door;
    // The name is "Двор" in percent-encoded UTF-8, two bytes to a letter: %D0%94 is "Д". The port
    // is not 80, so it must show in the listed address.
    yard.devices = {device(1, "%D0%94%D0%B2%D0%BE%D1%80", "KL-200", "http://127.0.0.2:8080/onvif/device_service")};
    door.devices = {device(2, "Front%20door", "DS-2CD2043G2-I", "http://127.0.0.1/onvif/device_service")};
    const auto a = responder(yard), b = responder(door);
    ASSERT_TRUE(a && b);

    std::vector<DiscoveredCamera> found;
    ASSERT_FALSE(search(Context{}, expecting(2), found));
    const std::vector<DiscoveredCamera> want = {
        {"Front door", "DS-2CD2043G2-I", "127.0.0.1", "http://127.0.0.1/onvif/device_service"},
        {"Двор", "KL-200", "127.0.0.2:8080", "http://127.0.0.2:8080/onvif/device_service"},
    };
    EXPECT_EQ(found, want);
}

// The bad datagram goes out first and the good one after it from the same
// socket; the list has room for one, so a bad one that counted would take it.
TEST_F(Discovery, MalformedAnswersAndAnswersToAnotherProbeAreIgnored)
{
    struct Case {
        const char* name;
        FakeAnswer bad;
    };
    const Case cases[] = {
        {"not well-formed", FakeAnswer::Truncated},
        {"a document type declaration", FakeAnswer::Doctype},
        {"another message id", FakeAnswer::OtherRelatesTo},
        {"no RelatesTo", FakeAnswer::NoRelatesTo},
    };
    // The intruder has its own endpoint and address, so it cannot drop out as a duplicate of the
    // camera: only refusing its datagram keeps it off the list.
    const FakeDevice intruder = device(66, "intruder", "X", "http://127.0.0.66/onvif/device_service");
    const FakeDevice camera = device(1, "camera", "KL-100", "http://127.0.0.1/onvif/device_service");
    for (const Case& c : cases) {
        FakeResponderConfig config;
        config.devices = {camera};
        // The first reply names its own device; the second names none and is expected to bring the
        // responder's configured camera.
        config.answers = {FakeReply{c.bad, {intruder}}, FakeReply{}};
        const auto r = responder(config);
        ASSERT_TRUE(r) << c.name;
        std::vector<DiscoveredCamera> found;
        ASSERT_FALSE(search(Context{}, expecting(1), found)) << c.name;
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].name, "camera") << c.name;
    }
}

// Five answers make three cameras. The second has the endpoint of the first and is dropped
// although its address differs; the two without an endpoint share an address and count once. The
// cap of 3 makes this strict: a duplicate that took a place would keep "three" off the list.
TEST_F(Discovery, ACameraThatAnswersTwiceIsListedOnce)
{
    FakeResponderConfig config;
    const FakeDevice first = device(1, "one", "KL", "http://127.0.0.1/onvif/device_service");
    FakeDevice again = first;
    again.xaddrs = "http://127.0.0.9/onvif/device_service";
    FakeDevice noReference = device(0, "two", "KL", "http://127.0.0.2/onvif/device_service");
    noReference.endpoint.clear();
    config.answers = {FakeReply{FakeAnswer::Good, {first}}, FakeReply{FakeAnswer::Good, {again}},
                      FakeReply{FakeAnswer::Good, {noReference}}, FakeReply{FakeAnswer::Good, {noReference}},
                      FakeReply{FakeAnswer::Good, {device(3, "three", "KL", "http://127.0.0.3/")}}};
    const auto r = responder(config);
    ASSERT_TRUE(r);
    std::vector<DiscoveredCamera> found;
    ASSERT_FALSE(search(Context{}, expecting(3), found));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].xaddr, "http://127.0.0.1/onvif/device_service") << "the first answer counts";
    EXPECT_EQ(found[1].name, "two") << "without an endpoint reference, by its address";
    EXPECT_EQ(found[2].name, "three");
}

TEST_F(Discovery, TheListEndsAtItsCap)
{
    FakeResponderConfig config;
    // Emptied first, so that cam1 to cam6 are all there is, whatever a fresh config holds.
    config.devices.clear();
    for (int i = 1; i <= 6; ++i)
        config.devices.push_back(device(i, "cam" + std::to_string(i), "KL", "http://127.0.0." + std::to_string(i) + "/"));
    const auto r = responder(config);
    ASSERT_TRUE(r);
    std::vector<DiscoveredCamera> found;
    ASSERT_FALSE(search(Context{}, expecting(4), found));
    ASSERT_EQ(found.size(), 4u);
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i].name, "cam" + std::to_string(i + 1)) << i;
}

TEST_F(Discovery, NoAnswerIsAnEmptyListAndNoError)
{
    FakeResponderConfig silent;
    // With no answers configured the responder stays silent but still records the probes, which
    // the last check needs to tell silence from a probe that never went out.
    silent.answers.clear();
    const auto r = responder(silent);
    ASSERT_TRUE(r);
    DiscoveryOptions options;
    options.listen = quiet;
    // The list starts with an entry in it, so an empty one afterwards shows that the search
    // replaces what the caller passed in.
    std::vector<DiscoveredCamera> found{DiscoveredCamera{"stale", "", "10.0.0.1", ""}};
    const Error err = search(Context{}, options, found);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(r->probes().empty()) << "the probe went out on lo";
}

TEST_F(Discovery, TheProbeAsksForNetworkVideoTransmittersWithAFreshMessageId)
{
    FakeResponderConfig silent;
    silent.answers.clear();
    const auto r = responder(silent);
    ASSERT_TRUE(r);
    DiscoveryOptions options;
    options.listen = quiet;
    std::vector<DiscoveredCamera> found;
    ASSERT_FALSE(search(Context{}, options, found));
    ASSERT_FALSE(search(Context{}, options, found));
    const auto probes = r->probes();
    // At least two, not exactly two: a search that sends its probe more than once passes as well.
    // The first and the last probe are compared below because they belong to different searches,
    // while neighbours might be repeats with one id.
    ASSERT_GE(probes.size(), 2u);
    // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b. regex_match has to cover the whole id, so anything before or after it fails.
    const std::regex uuid("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& p : probes) {
        EXPECT_TRUE(std::regex_match(p.messageId, uuid)) << p.messageId;
        EXPECT_EQ(p.action, discovery::probeAction);
        EXPECT_EQ(p.to, discovery::discoveryTo);
        // The type is compared by its namespace and local name, so the prefix the probe binds to
        // that namespace may change without breaking this.
        EXPECT_EQ(p.types, "{http://www.onvif.org/ver10/network/wsdl}NetworkVideoTransmitter");
    }
    EXPECT_NE(probes.front().messageId, probes.back().messageId) << "each search its own id";
}

// The two responders differ in their port, so "other" in the list shows that the option reached
// the probe. The cap of 1 could hide a second probe to the usual port, hence the wait on the first
// responder at the end.
TEST_F(Discovery, TheProbeGoesToTheGivenPort)
{
    FakeResponderConfig usual, other;
    usual.devices = {device(1, "usual", "KL", "http://127.0.0.1/")};
    other.devices = {device(2, "other", "KL", "http://127.0.0.2/")};
    other.port = 4702;
    const auto a = responder(usual), b = responder(other);
    ASSERT_TRUE(a && b);
    DiscoveryOptions options = expecting(1);
    options.port = 4702;
    std::vector<DiscoveredCamera> found;
    ASSERT_FALSE(search(Context{}, options, found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "other");
    // A probe sent there by mistake would have reached it by now, or within a second.
    EXPECT_FALSE(a->waitForProbe(std::chrono::seconds(1)));
}

// Cancelling is tried before the search starts and while it listens. Both must give errCanceled,
// which tells a cancelled search from one that merely found nothing and returns no error.
TEST_F(Discovery, CancellingEndsTheSearch)
{
    FakeResponderConfig silent;
    silent.answers.clear();
    const auto r = responder(silent);
    ASSERT_TRUE(r);
    {
        WithCancel ended{Context{}};
        ended.cancel();
        std::vector<DiscoveredCamera> found;
        const Error err = search(ended.ctx, expecting(1), found);
        EXPECT_TRUE(err.is(errCanceled())) << err.message();
        EXPECT_FALSE(r->waitForProbe(std::chrono::seconds(1))) << "an ended context sends nothing";
    }
    // Cancelled while it listens: it returns at once instead of after its
    // listening time, with nothing found.
    WithCancel running{Context{}};
    // The thread uses r by reference and a copy of the cancel function. It is declared after r and
    // running, so it is destroyed, and thereby joined, before either of them goes.
    std::jthread canceller([&r, cancel = running.cancel] {
        // Once the responder has the probe, the search listens.
        r->waitForProbe();
        cancel();
    });
    DiscoveryOptions options;
    // Far longer than the case should take: with a short time the search could end by itself
    // before the cancel, and the case would prove nothing about it.
    options.listen = std::chrono::minutes(10);
    std::vector<DiscoveredCamera> found;
    const Error err = search(running.ctx, options, found);
    EXPECT_TRUE(err.is(errCanceled())) << err.message();
    EXPECT_TRUE(found.empty());
}

TEST_F(Discovery, AGroupThatIsNoMulticastAddressIsAnError)
{
    DiscoveryOptions options;
    options.group = "127.0.0.1";
    std::vector<DiscoveredCamera> found;
    const Error err = search(Context{}, options, found);
    EXPECT_EQ(err.message(), "discovery group \"127.0.0.1\" is no IPv4 multicast address");
}

} // namespace
} // namespace kl
