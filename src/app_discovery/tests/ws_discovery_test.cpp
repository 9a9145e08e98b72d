// The WS-Discovery messages without a network: the probe's id, the decoding
// of answers and the texts a camera is listed with.

#include "app_discovery/testing/fake_responder.h"
#include "app_discovery/ws_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace kl::discovery {
namespace {

// Two ids differ in 122 random bits, so equal ones would mean a source that repeats itself and not
// chance.
TEST(WsDiscovery, MessageIdsAreFreshRandomUuids)
{
    std::string a, b;
    ASSERT_FALSE(newMessageId(a));
    ASSERT_FALSE(newMessageId(b));
    const std::regex v4("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_TRUE(std::regex_match(b, v4)) << b;
    EXPECT_NE(a, b);
}

// Each row runs scopeValue over a scope list, and through it the percent-decoding and displayText,
// so the wanted text is what a user would see.
TEST(WsDiscovery, ScopesGiveTheNameAndHardwareAsSafeText)
{
    struct Case {
        const char* name;
        std::vector<std::string> scopes;
        std::string prefix, want;
    };
    const std::string n(nameScope), h(hardwareScope);
    // Every byte at which no valid sequence starts gives one U+FFFD: the overlong %C0%AF gives
    // two, the surrogate three, the value above U+10FFFF four. Every control character gives one
    // blank, and blanks at the ends go: "a%0Ab%09c%1B%7F" becomes "a b c" and two blanks, then "a
    // b c". The Cyrillic row shows that the limit counts characters and not bytes, as its 70
    // letters are 140 bytes.
    const Case cases[] = {
        {"plain", {n + "Camera1"}, n, "Camera1"},
        {"percent-encoded blank", {n + "Front%20door"}, n, "Front door"},
        {"percent-encoded UTF-8", {n + "%D0%92%D1%85%D0%BE%D0%B4"}, n, "Вход"},
        {"raw UTF-8", {n + "Вход"}, n, "Вход"},
        {"the hardware", {n + "a", h + "DS-2CD2043G2-I"}, h, "DS-2CD2043G2-I"},
        {"the first of two", {n + "first", n + "second"}, n, "first"},
        {"none", {"onvif://www.onvif.org/type/video_encoder"}, n, ""},
        {"empty value", {n}, n, ""},
        {"prefix in capitals", {"ONVIF://WWW.ONVIF.ORG/name/x"}, n, "x"},
        {"a percent sign without digits", {n + "100%"}, n, "100%"},
        {"invalid bytes", {n + "%FF%FEcam"}, n, "\uFFFD\uFFFDcam"},
        {"a cut sequence", {n + "ab%D0"}, n, "ab\uFFFD"},
        {"an overlong slash", {n + "%C0%AF"}, n, "\uFFFD\uFFFD"},
        {"a surrogate", {n + "%ED%A0%80"}, n, "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", {n + "%F4%90%80%80"}, n, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"control characters", {n + "a%0Ab%09c%1B%7F"}, n, "a b c"},
        {"a C1 control and a line separator", {n + "a%C2%85b%E2%80%A8c"}, n, "a b c"},
        {"a NUL", {n + "a%00b"}, n, "a b"},
        {"blanks at the ends", {n + "%20%20cam%20"}, n, "cam"},
        {"too long", {n + std::string(70, 'x')}, n, std::string(maxShownChars, 'x') + "…"},
        {"too long in Cyrillic", {n + [] { std::string s; for (int i = 0; i < 70; ++i) s += "ж"; return s; }()}, n,
         [] { std::string s; for (size_t i = 0; i < maxShownChars; ++i) s += "ж"; return s + "…"; }()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scopeValue(c.scopes, c.prefix), c.want) << c.name;
}

// Each row is the address list of one answer, whether cameraOf can use it, and what it must then
// show.
TEST(WsDiscovery, TheAddressComesFromTheFirstHttpXAddr)
{
    struct Case {
        const char* name;
        std::vector<std::string> xaddrs;
        bool usable;
        // In a usable row an empty xaddr stands for the first address given. Rows that expect a
        // later one, because those before it are skipped, spell it out.
        std::string address, xaddr;
    };
    // The port is read as a number: 80 and 0080 are the default of http and are left out, 8000
    // stays, and 0 and 65536 are refused. An IPv6 host keeps its brackets, which set its colons
    // apart from the one before a port. The host rows sit on either side of the limit: 249 letters
    // and ".cam" are 253 bytes and pass, one letter more is refused.
    const Case cases[] = {
        {"no port", {"http://192.168.1.64/onvif/device_service"}, true, "192.168.1.64", ""},
        {"port 80", {"http://192.168.1.64:80/onvif/device_service"}, true, "192.168.1.64", ""},
        {"another port", {"http://192.168.1.64:8000/onvif/device_service"}, true, "192.168.1.64:8000", ""},
        {"leading zeros in the port", {"http://10.0.0.1:0080/"}, true, "10.0.0.1", ""},
        {"IPv6", {"http://[fe80::1]/onvif/device_service"}, true, "[fe80::1]", ""},
        {"IPv6 with a port", {"http://[2001:db8::5]:8080/onvif/device_service"}, true, "[2001:db8::5]:8080", ""},
        {"a host name", {"http://cam.local:8899/onvif/device_service"}, true, "cam.local:8899", ""},
        {"scheme in capitals", {"HTTP://10.0.0.3/onvif/device_service"}, true, "10.0.0.3", ""},
        {"https first, http after", {"https://10.0.0.1/x", "http://10.0.0.2/y"}, true, "10.0.0.2", "http://10.0.0.2/y"},
        {"two http, the first counts", {"http://10.0.0.7/a", "http://10.0.0.8/b"}, true, "10.0.0.7", ""},
        {"a broken one first", {"http://[::1/x", "http://10.0.0.4/"}, true, "10.0.0.4", "http://10.0.0.4/"},
        {"https only", {"https://10.0.0.1/onvif/device_service"}, false, "", ""},
        {"no host", {"http:///onvif"}, false, "", ""},
        {"port 0", {"http://10.0.0.1:0/"}, false, "", ""},
        {"port too large", {"http://10.0.0.1:65536/"}, false, "", ""},
        {"not a URL", {"camera"}, false, "", ""},
        {"none", {}, false, "", ""},
        // Anyone may answer: an address that would fill the window names no camera.
        {"host of 254 bytes", {"http://" + std::string(250, 'h') + ".cam/"}, false, "", ""},
        {"host of 253 bytes", {"http://" + std::string(249, 'h') + ".cam/"}, true, std::string(249, 'h') + ".cam", ""},
        {"URL over 2048 bytes", {"http://10.0.0.1/" + std::string(2100, 'p')}, false, "", ""},
        {"a long one first", {"http://" + std::string(60000, 'h') + "/", "http://10.0.0.5/"}, true, "10.0.0.5",
         "http://10.0.0.5/"},
    };
    for (const Case& c : cases) {
        DiscoveredCamera camera;
        const bool usable = cameraOf(ProbeMatch{"urn:uuid:x", {std::string(nameScope) + "cam"}, c.xaddrs}, camera);
        EXPECT_EQ(usable, c.usable) << c.name;
        // A wrong verdict is already reported above. Without a usable address cameraOf leaves the
        // camera as it was, so there is nothing to compare.
        if (!usable || !c.usable)
            continue;
        EXPECT_EQ(camera.address, c.address) << c.name;
        EXPECT_EQ(camera.xaddr, c.xaddr.empty() ? c.xaddrs.front() : c.xaddr) << c.name;
        EXPECT_EQ(camera.name, "cam") << c.name;
    }
}

// One good answer with two cameras is built, and most rows spoil it or its id in a single way, so
// a refusal points to that one check.
TEST(WsDiscovery, OnlyProbeMatchesToOurMessageIdDecode)
{
    const std::string id = "urn:uuid:0b6f7d8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    testing::FakeDevice one, two;
    two.endpoint = "urn:uuid:two";
    // Two addresses in one text, separated by a blank; the check at the end expects them as two
    // entries in the same order.
    two.xaddrs = "http://10.0.0.2/onvif/device_service http://[fe80::2]/onvif/device_service";
    two.scopes = {"onvif://www.onvif.org/name/two", "onvif://www.onvif.org/hardware/KL"};
    const std::string good = testing::probeMatches({one, two}, id, true);
    struct Case {
        const char* name;
        std::string text;
        size_t matches; // 0: refused
    };
    // The id with "0" appended would pass a comparison by prefix, so it shows that the whole id is
    // compared. Blanks around the id are no difference, since the text is trimmed first.
    const Case cases[] = {
        {"our answer", good, 2},
        {"RelatesTo with blanks around", testing::probeMatches({one}, "\n  " + id + " ", true), 1},
        {"another message id", testing::probeMatches({one}, id + "0", true), 0},
        {"no RelatesTo", testing::probeMatches({one}, "", false), 0},
        {"cut short", good.substr(0, good.size() - 20), 0},
        {"a document type declaration",
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]>" + good.substr(good.find("?>") + 2), 0},
        {"not XML", "hello", 0},
        {"empty", "", 0},
        {"SOAP 1.1", [&] {
             // Only the first mention of the SOAP 1.2 namespace is exchanged and the rest of the
             // answer stays as it was, so it is the envelope's version that is refused.
             std::string t = good;
             const std::string soap12 = "http://www.w3.org/2003/05/soap-envelope";
             t.replace(t.find(soap12), soap12.size(), "http://schemas.xmlsoap.org/soap/envelope/");
             return t;
         }(),
         0},
        {"a Hello instead", [&] {
             // The closing ">" lets one search text find both start and end tags, and keeps
             // "d:ProbeMatch>" from matching inside "d:ProbeMatches>". Neither replacement
             // contains the text searched for, so both loops end.
             std::string t = good;
             for (const std::string from : {"d:ProbeMatches>", "d:ProbeMatch>"})
                 for (size_t at; (at = t.find(from)) != std::string::npos;)
                     t.replace(at, from.size(), from == "d:ProbeMatches>" ? "d:Hello>" : "d:Hi>");
             return t;
         }(),
         0},
    };
    for (const Case& c : cases) {
        std::vector<ProbeMatch> matches;
        const Error err = decodeProbeMatches(c.text, id, matches);
        // An error is due exactly where no match is expected, and the list must then still be
        // empty: a refused answer leaves nothing behind.
        EXPECT_EQ(!err, c.matches > 0) << c.name << ": " << err.message();
        EXPECT_EQ(matches.size(), c.matches) << c.name;
    }
    // Decoded once more for the contents. Matches keep the order of the message, so the device
    // with values of its own is at index 1.
    std::vector<ProbeMatch> matches;
    ASSERT_FALSE(decodeProbeMatches(good, id, matches));
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[1].endpoint, "urn:uuid:two");
    EXPECT_EQ(matches[1].scopes, two.scopes);
    EXPECT_EQ(matches[1].xaddrs,
              (std::vector<std::string>{"http://10.0.0.2/onvif/device_service", "http://[fe80::2]/onvif/device_service"}));
}

TEST(WsDiscovery, TheListIsSortedByAddressWithIpv4ByNumber)
{
    const std::vector<std::string> want = {"10.0.0.9",  "10.0.0.9:81", "10.0.0.9:8000", "10.0.0.10",
                                           "192.168.1.2", "[fe80::1]",  "cam.local"};
    std::vector<DiscoveredCamera> cameras;
    for (auto it = want.rbegin(); it != want.rend(); ++it)
        cameras.push_back({"", "", *it, ""});
    std::sort(cameras.begin(), cameras.end(), listedBefore);
    std::vector<std::string> got;
    for (const auto& c : cameras)
        got.push_back(c.address);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(listedBefore({"a", "", "10.0.0.1", ""}, {"b", "", "10.0.0.1", ""})) << "then by name";
}

} // namespace
} // namespace kl::discovery
