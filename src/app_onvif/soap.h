#pragma once

// SOAP 1.2 messages of the ONVIF device and media services: the requests,
// written by hand in their fixed form, and the decoding of the answers.

#include "camera_clock.h"
#include "profile.h"
#include "core/error.h"
#include "core/format.h"

#include <libxml/tree.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::onvif {

inline constexpr std::string_view nsSoap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view nsDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view nsMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view nsSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view nsSecext =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view nsUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view passwordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr std::string_view base64BinaryType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// Answers above this size are refused while they arrive.
inline constexpr size_t maxAnswerSize = 4 * 1024 * 1024;

using Nonce = std::array<uint8_t, 16>;

// ---- requests ----

std::string xmlEscape(std::string_view text);
std::string base64(std::string_view bytes);
// Base64 of SHA-1(nonce + created + password).
std::string passwordDigest(const Nonce& nonce, std::string_view created, std::string_view password);
// 16 bytes from the system's cryptographic random source.
Error randomNonce(Nonce& out);

// The WS-Security header's Security element for one request.
std::string securityHeader(std::string_view user, std::string_view password, const Nonce& nonce,
                           std::string_view created);
// One envelope: Header holding `header` (may be empty), Body holding `request`.
std::string envelope(std::string_view header, std::string_view request);

std::string getSystemDateAndTimeRequest();
std::string getCapabilitiesRequest();
std::string getDeviceInformationRequest();
std::string getProfilesRequest();
std::string getStreamUriRequest(std::string_view profileToken);

// ---- answers ----

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// The one element of an answer's Body, with the document that owns it.
struct SoapAnswer {
    XmlDoc doc;
    const xmlNode* element = nullptr;
};

// Parses an answer without network access, entity expansion or any document
// type declaration.
Error parseXml(std::string_view text, XmlDoc& out);

// Decodes a SOAP 1.2 envelope: a Fault in the Body becomes an error of its
// codes ("Code > Subcode > ..."); any other single element is the answer.
Error decodeEnvelope(std::string_view text, SoapAnswer& out);

// True for an ISO 8601 duration such as "PT60S", "-P1Y2M3DT4H5M6.5S".
bool isDuration(std::string_view text);

// Element helpers by namespace URI and local name, whatever the prefix.
bool isElement(const xmlNode* node, std::string_view ns, std::string_view name);
const xmlNode* childElement(const xmlNode* parent, std::string_view ns, std::string_view name);
std::vector<const xmlNode*> childElements(const xmlNode* parent, std::string_view ns, std::string_view name);
// The element's own character data.
std::string textOf(const xmlNode* node);

struct SystemDateAndTime {
    std::optional<CameraDateTime> utc;
    std::optional<CameraDateTime> local;
    std::string tz;
};

struct Capabilities {
    bool hasDevice = false;
    bool hasMedia = false;
    std::string mediaXAddr;
};

// Logged with "%+v".
struct DeviceInfo {
    std::string Manufacturer, Model, FirmwareVersion, SerialNumber, HardwareID;
    std::vector<Field> fields() const;
};

Error decodeSystemDateAndTime(const xmlNode* answer, SystemDateAndTime& out);
Error decodeCapabilities(const xmlNode* answer, Capabilities& out);
Error decodeDeviceInformation(const xmlNode* answer, DeviceInfo& out);
Error decodeProfiles(const xmlNode* answer, std::vector<Profile>& out);
Error decodeStreamUri(const xmlNode* answer, std::string& uri);

} // namespace kl::onvif
