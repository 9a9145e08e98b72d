// libFuzzer target over what a datagram that answers the camera search
// reaches: the ProbeMatches decoding and the texts and address a camera is
// listed with, which must be safe to show whatever the camera sent.
#include "app_discovery/ws_discovery.h"
#include "app_onvif/uri.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kl::discovery;

// The probe's message id the answers are decoded against; the dictionary and
// the corpus carry it, so that answers to it are reached.
const std::string messageId = "urn:uuid:0b6f7d8e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Valid UTF-8 without control characters, at most `maxChars` characters and "…".
void requireShowable(const std::string& text, size_t maxChars)
{
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++chars) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        require(b < 0x80 || (b >= 0xC2 && b <= 0xF4));
        require(i + length <= text.size());
        char32_t c = length == 1 ? b : b & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) {
            require((static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80);
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        require(!(c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029));
        require(!(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF);
        i += length;
    }
    require(chars <= maxChars + 1);
    require(text.empty() || (text.front() != ' ' && text.back() != ' '));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    requireShowable(displayText(text), maxShownChars);

    std::vector<ProbeMatch> matches;
    if (decodeProbeMatches(text, messageId, matches))
        return 0;
    for (const ProbeMatch& match : matches) {
        kl::DiscoveredCamera camera;
        if (!cameraOf(match, camera))
            continue;
        requireShowable(camera.name, maxShownChars);
        requireShowable(camera.hardware, maxShownChars);
        require(!camera.address.empty());
        // A host within its limit, brackets and a port at most.
        require(camera.address.size() <= kl::onvif::maxHostBytes + 8 && camera.xaddr.size() <= maxUrlBytes);
        for (char c : camera.address)
            require(c > ' ' && c < 0x7F);
        std::string again;
        require(!kl::onvif::authorityOf(camera.xaddr, again) && again == camera.address);
    }
    return 0;
}
