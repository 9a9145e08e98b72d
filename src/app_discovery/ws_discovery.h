#pragma once

// The WS-Discovery messages of a camera search (the 2005/04 version that
// ONVIF uses): the probe, the decoding of its answers and the texts a camera
// is listed with. Internal to src/app_discovery and its tests.

#include "app_discovery/discovery.h"
#include "core/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kl::discovery {

inline constexpr std::string_view nsAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view nsDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view nsNetwork = "http://www.onvif.org/ver10/network/wsdl";
inline constexpr std::string_view probeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
inline constexpr std::string_view probeMatchesAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
inline constexpr std::string_view discoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
inline constexpr std::string_view anonymousAddress = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";

inline constexpr std::string_view nameScope = "onvif://www.onvif.org/name/";
inline constexpr std::string_view hardwareScope = "onvif://www.onvif.org/hardware/";

// A name or hardware text longer than this many characters is cut with "…".
inline constexpr size_t maxShownChars = 64;
// A device service address longer than this, or with a host over
// onvif::maxHostBytes, names no camera.
inline constexpr size_t maxUrlBytes = 2048;

// "urn:uuid:" and a version 4 UUID from the system's cryptographic random source.
Error newMessageId(std::string& out);

// The SOAP 1.2 Probe for network video transmitters with `messageId`.
std::string probeMessage(std::string_view messageId);

// The items of a list of XML Schema type such as Scopes, XAddrs or Types:
// `text` split at XML white space (blank, tab, CR, LF), no item empty.
std::vector<std::string> splitList(std::string_view text);

// `text` without the XML white space at its ends.
std::string trimmed(std::string_view text);

// One ProbeMatch as the camera wrote it.
struct ProbeMatch {
    std::string endpoint;             // EndpointReference/Address
    std::vector<std::string> scopes;  // the Scopes list, split at white space
    std::vector<std::string> xaddrs;  // the XAddrs list, split at white space
};

// Decodes a ProbeMatches message that answers `messageId`, with the ONVIF
// decoder's guards; an error for anything else (malformed, a fault, another
// message, the answer to another probe).
Error decodeProbeMatches(std::string_view text, std::string_view messageId, std::vector<ProbeMatch>& out);

// The camera a match describes: its first http:// XAddr within the limits
// above, with that one's host and port (onvif::authorityOf) as the address
// the IP-адрес field takes; false when it has none.
bool cameraOf(const ProbeMatch& match, DiscoveredCamera& out);

// The value of the first scope that starts with `prefix`, percent-decoded and
// made safe to show; empty when there is none.
std::string scopeValue(const std::vector<std::string>& scopes, std::string_view prefix);

// `bytes` as text safe to show: invalid UTF-8 becomes U+FFFD, control
// characters become blanks, blanks at the ends go, and more than `maxChars`
// characters are cut with "…".
std::string displayText(std::string_view bytes, size_t maxChars = maxShownChars);

// The list's order: IPv4 addresses by number, then the others by text; equal
// addresses by name.
bool listedBefore(const DiscoveredCamera& a, const DiscoveredCamera& b);

} // namespace kl::discovery
