#pragma once

// RFC 3986 URI references: parsing, percent-encoding, the media service's
// address and an http URL's host and port, the stream URI with the camera's
// credentials, and the password mask for log lines.

#include "core/error.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kl::onvif {

// A parsed URI reference; it keeps its own copy of the text.
class ParsedUri {
public:
    ParsedUri();
    ~ParsedUri();
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;

    struct State;

private:
    friend Error parseUri(std::string_view text, ParsedUri& out);
    friend std::string withCredentials(const ParsedUri& uri, std::string_view user, std::string_view password);
    friend std::string schemeOf(const ParsedUri& uri);
    std::unique_ptr<State> state_;
};

Error parseUri(std::string_view text, ParsedUri& out);

// Percent-encodes (%XX, upper case) every byte except ASCII letters, digits,
// "-_.~" and the bytes of `keep`.
std::string percentEncode(std::string_view text, std::string_view keep = {});
// percentEncode for a user name or password: "$&+,;=" stay as well.
std::string escapeUserInfo(std::string_view text);
// Decodes %XX sequences; anything else stays as it is.
std::string percentDecode(std::string_view text);

// The scheme in lower case; empty for a relative reference.
std::string schemeOf(const ParsedUri& uri);

// Whether the stream program may be handed an address of this scheme: RTSP,
// plain or over TLS. A camera's answer decides the address, so nothing else
// (a local file, a device, an http download) is ever opened for it.
bool isStreamScheme(std::string_view scheme);

// The URI as text with user information: its own when it has a non-empty user
// name, else `user` and `password` (the password part always written).
std::string withCredentials(const ParsedUri& uri, std::string_view user, std::string_view password);

// `xaddr` with its host and port together replaced by `camIP`.
Error mediaServiceUrl(std::string_view xaddr, std::string_view camIP, std::string& out);

// A DNS name has at most this many bytes; a longer host names no camera.
inline constexpr size_t maxHostBytes = 253;

// The host and port of an http:// URL as mediaServiceUrl takes them: the host
// as written, an IP literal in brackets, and ":port" unless the port is 80.
// Fails for another scheme, no host or one over maxHostBytes, and a port
// outside 1-65535 or of more than five digits.
Error authorityOf(std::string_view xaddr, std::string& out);

// The text with the password of its user information, if any, replaced by "***".
std::string maskPassword(std::string_view uri);

} // namespace kl::onvif
