/*
 * Builds the probe of a camera search and turns the answers to it into cameras for a list. The id
 * from newMessageId goes into probeMessage and must be handed unchanged to decodeProbeMatches,
 * which refuses an answer that does not relate to it. Each decoded match then goes to cameraOf,
 * which picks an address and has scopeValue and displayText make the camera's scopes fit to show;
 * listedBefore gives the order of the list. The functions keep no state between calls, and what
 * arrives in an answer is treated as text from a stranger.
 */
#include "ws_discovery.h"

#include "app_onvif/soap.h"
#include "app_onvif/uri.h"
#include "core/format.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <tuple>

namespace kl::discovery {

namespace {

// The four characters XML counts as white space. std::isspace would add form feed and vertical tab
// and depend on the locale.
bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Folds only the ASCII letters, so bytes of UTF-8 must match exactly.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    }
    return true;
}

// The C0 and C1 controls, DEL, and the line and paragraph separators, which could break a one-line
// text.
bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The IPv4 address of a listed address ("a.b.c.d" or "a.b.c.d:port").
std::optional<uint32_t> ipv4Of(const std::string& address)
{
    const std::string host = address.substr(0, address.find(':'));
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

} // namespace

// Runs of white space separate as one, and blank text gives an empty list: " a  b " gives "a" and
// "b".
std::vector<std::string> splitList(std::string_view text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isXmlSpace(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !isXmlSpace(text[i]))
            ++i;
        // After trailing white space both positions are at the end of the text, and without this
        // check an empty entry would be added.
        if (i > start)
            out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && isXmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The output is written only on success. Bytes 0 to 15 are read, so the nonce must have at least
// 16.
Error newMessageId(std::string& out)
{
    onvif::Nonce bytes;
    if (Error err = onvif::randomNonce(bytes))
        return err;
    // Sets the marks of a version 4 UUID and leaves the other bits random: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, four hyphens and the NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    out = std::string("urn:uuid:") + text;
    return {};
}

std::string probeMessage(std::string_view messageId)
{
    std::string m = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<s:Envelope xmlns:s=\"";
    m += onvif::nsSoap;
    m += "\" xmlns:a=\"";
    m += nsAddressing;
    m += "\" xmlns:d=\"";
    m += nsDiscovery;
    m += "\" xmlns:dn=\"";
    m += nsNetwork;
    m += "\"><s:Header><a:Action s:mustUnderstand=\"1\">";
    m += probeAction;
    m += "</a:Action><a:MessageID>";
    // The id is the one text from the caller, so it is escaped; a markup character in it would
    // otherwise break the envelope.
    m += onvif::xmlEscape(messageId);
    m += "</a:MessageID><a:ReplyTo><a:Address>";
    m += anonymousAddress;
    m += "</a:Address></a:ReplyTo><a:To s:mustUnderstand=\"1\">";
    m += discoveryTo;
    // The prefix "dn" stands inside element text, where no XML writer would adjust it: it must
    // stay the one bound to nsNetwork on the envelope.
    m += "</a:To></s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
         "</s:Envelope>";
    return m;
}

// Refuses an answer that is no SOAP envelope, has no RelatesTo, relates to another id or carries
// something other than ProbeMatches. The caller's list is replaced only once all checks have
// passed. A ProbeMatches with no ProbeMatch in it is no error and gives an empty list.
Error decodeProbeMatches(std::string_view text, std::string_view messageId, std::vector<ProbeMatch>& out)
{
    onvif::SoapAnswer answer;
    if (Error err = onvif::decodeEnvelope(text, answer))
        return err;
    // The nodes from here on belong to the document held by answer, so they must not outlive it;
    // the matches hold copies as strings.
    const xmlNode* root = xmlDocGetRootElement(answer.doc.get());
    const xmlNode* header = onvif::childElement(root, onvif::nsSoap, "Header");
    const xmlNode* relatesTo = onvif::childElement(header, nsAddressing, "RelatesTo");
    if (!relatesTo)
        return Error("answer without RelatesTo");
    if (trimmed(onvif::textOf(relatesTo)) != messageId)
        return Error("answer to another probe");
    if (!onvif::isElement(answer.element, nsDiscovery, "ProbeMatches"))
        return Error("answer is no ProbeMatches");
    std::vector<ProbeMatch> matches;
    for (const xmlNode* m : onvif::childElements(answer.element, nsDiscovery, "ProbeMatch")) {
        ProbeMatch match;
        const xmlNode* reference = onvif::childElement(m, nsAddressing, "EndpointReference");
        match.endpoint = trimmed(onvif::textOf(onvif::childElement(reference, nsAddressing, "Address")));
        match.scopes = splitList(onvif::textOf(onvif::childElement(m, nsDiscovery, "Scopes")));
        match.xaddrs = splitList(onvif::textOf(onvif::childElement(m, nsDiscovery, "XAddrs")));
        matches.push_back(std::move(match));
    }
    out = std::move(matches);
    return {};
}

// The first usable address decides and later ones are not looked at. When none is usable the
// output stays untouched.
bool cameraOf(const ProbeMatch& match, DiscoveredCamera& out)
{
    for (const std::string& xaddr : match.xaddrs) {
        // Anyone on the network may answer: a camera's address is short, and one
        // that is not would only fill the window and the settings file.
        std::string address;
        // A true result of authorityOf means the address was refused. The length is tested first,
        // so an overlong URL is not parsed at all.
        if (xaddr.size() > maxUrlBytes || onvif::authorityOf(xaddr, address))
            continue;
        out.name = scopeValue(match.scopes, nameScope);
        out.hardware = scopeValue(match.scopes, hardwareScope);
        out.address = std::move(address);
        out.xaddr = xaddr;
        return true;
    }
    return false;
}

// Only the first scope with the prefix counts, even if its value is empty. Decoding has to come
// before displayText: a line break written as %0A is a control character only once it is decoded.
std::string scopeValue(const std::vector<std::string>& scopes, std::string_view prefix)
{
    for (const std::string& scope : scopes)
        if (startsWithNoCase(scope, prefix))
            return displayText(onvif::percentDecode(std::string_view(scope).substr(prefix.size())));
    return {};
}

// Makes the text valid UTF-8 without controls, takes the blanks off its ends, then cuts it. The
// limit counts code points, and the ellipsis comes on top of it: with a limit of 3, "abcd" becomes
// "abc…".
std::string displayText(std::string_view bytes, size_t maxChars)
{
    std::string shown;
    for (size_t pos = 0; pos < bytes.size();) {
        char32_t c = 0;
        const size_t length = utf8Length(bytes, pos, c);
        // No valid sequence starts at this byte. Stepping on by just one byte keeps whatever
        // follows: FF FE and "cam" give two replacement characters and "cam".
        if (length == 0) {
            shown += "\uFFFD";
            ++pos;
            continue;
        }
        if (isControl(c))
            shown += ' ';
        else
            shown.append(bytes.substr(pos, length));
        pos += length;
    }
    // Valid UTF-8 now: a ' ' byte is a blank, never part of another character.
    const size_t first = shown.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    shown.erase(shown.find_last_not_of(' ') + 1);
    shown.erase(0, first);
    size_t cut = 0;
    // The text is valid UTF-8 by now, so each round moves on by a whole character and the cut
    // never splits one.
    for (size_t chars = 0; chars < maxChars && cut < shown.size(); ++chars) {
        char32_t c = 0;
        cut += utf8Length(shown, cut, c);
    }
    if (cut < shown.size()) {
        shown.erase(cut);
        shown += "…";
    }
    return shown;
}

// Both sides are compared by the same key, which keeps this a strict order as std::sort requires.
// Equal addresses fall back to name, hardware and URL.
bool listedBefore(const DiscoveredCamera& a, const DiscoveredCamera& b)
{
    const std::optional<uint32_t> ipA = ipv4Of(a.address), ipB = ipv4Of(b.address);
    // IPv4 first, by number and then port (as text of equal length: "…:80" < "…:8000").
    const auto key = [](const std::optional<uint32_t>& ip, const DiscoveredCamera& c) {
        // Only an IPv4 address is split at its colon, as an IPv6 one has colons of its own; any
        // other address is compared whole, as text.
        const size_t colon = ip ? c.address.find(':') : std::string::npos;
        const std::string port = colon == std::string::npos ? "" : c.address.substr(colon + 1);
        // The length of the port comes before its text, which orders ports by number: none, then
        // "81", then "8000". The first element is false for IPv4 and so puts those addresses
        // ahead.
        return std::make_tuple(!ip.has_value(), ip.value_or(0), port.size(), port, ip ? "" : c.address, c.name,
                               c.hardware, c.xaddr);
    };
    return key(ipA, a) < key(ipB, b);
}

} // namespace kl::discovery
