// libFuzzer target over what a camera's answer reaches: the SOAP envelope and
// fault decoding, the answer decoders with their durations and clock fields,
// the choice among the decoded profiles,
// POSIX zones, and the URI parsing and writing of the stream address.
#include "app_onvif/camera_clock.h"
#include "app_onvif/profile.h"
#include "app_onvif/soap.h"
#include "app_onvif/uri.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kl::onvif;

const std::string fuzzPassword = "Zq9Zq9Zq9";

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Writing a parsed URI gives a URI that parses and writes back to itself.
void uriRoundTrip(std::string_view text)
{
    ParsedUri uri;
    if (parseUri(text, uri))
        return;
    const std::string written = withCredentials(uri, "u@:", fuzzPassword);
    ParsedUri again;
    require(!parseUri(written, again));
    require(withCredentials(again, "other", "other") == written);
    // The credentials it received never survive the mask.
    if (text.find(fuzzPassword) == std::string_view::npos)
        require(maskPassword(written).find(fuzzPassword) == std::string::npos);
    std::string url;
    if (!mediaServiceUrl(text, "127.0.0.1:8080", url))
        require(url.find("127.0.0.1:8080") != std::string::npos);
}

void decoders(const xmlNode* answer)
{
    SystemDateAndTime time;
    if (!decodeSystemDateAndTime(answer, time)) {
        const auto reading = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        if (time.utc)
            (void)formatCreated(reading, clockOffset(civilSeconds(*time.utc), reading));
        int64_t utc = 0;
        if (time.local && posixLocalToUtc(time.tz, civilSeconds(*time.local), utc))
            (void)formatCreated(reading, clockOffset(utc, reading));
    }
    Capabilities caps;
    if (!decodeCapabilities(answer, caps))
        uriRoundTrip(caps.mediaXAddr);
    DeviceInfo info;
    if (!decodeDeviceInformation(answer, info))
        (void)kl::sprintf("%+v", info);
    std::vector<Profile> profiles;
    if (!decodeProfiles(answer, profiles) && !profiles.empty()) {
        // The choice is always one of the profiles, a token of theirs is
        // found (an empty one names none), and one with a resolution is
        // taken where there is one.
        const std::string& token = profiles.back().token;
        const size_t named = chooseProfile(profiles, {.videoSize = {1280, 720}, .profileToken = token});
        require(named < profiles.size() && (token.empty() || profiles[named].token == token));
        const size_t automatic = chooseProfile(profiles, {.videoSize = {1280, 720}});
        require(automatic < profiles.size());
        const bool anyResolution =
            std::any_of(profiles.begin(), profiles.end(), [](const Profile& p) { return p.hasResolution(); });
        require(profiles[automatic].hasResolution() == anyResolution);
    }
    std::string uri;
    if (!decodeStreamUri(answer, uri)) {
        (void)maskPassword(uri);
        uriRoundTrip(uri);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    SoapAnswer answer;
    const kl::Error err = decodeEnvelope(text, answer);
    require(err ? answer.element == nullptr : answer.element != nullptr);
    if (!err)
        decoders(answer.element);
    (void)isDuration(text);
    (void)maskPassword(text);
    uriRoundTrip(text);
    if (size < 64) {
        int64_t out = 0;
        (void)posixLocalToUtc(text, 1700000000, out);
        (void)posixUtcToLocal(text, 1700000000, out);
    }
    return 0;
}
