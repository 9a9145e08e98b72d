#include "soap.h"

#include "onvif.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <climits>
#include <mutex>
#include <span>
#include <tuple>

namespace kl::onvif {

namespace {

std::string_view view(const xmlChar* s)
{
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// A default-namespace declaration, the only form the requests use.
std::string openTag(std::string_view name, std::string_view ns)
{
    std::string out = "<";
    out += name;
    out += " xmlns=\"";
    out += ns;
    out += "\">";
    return out;
}

std::string closeTag(std::string_view name)
{
    return "</" + std::string(name) + ">";
}

std::string element(std::string_view name, std::string_view ns, std::string_view content)
{
    return openTag(name, ns) + std::string(content) + closeTag(name);
}

} // namespace

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\r': out += "&#xD;"; break; // a raw CR would reach the camera as LF
        default: out += c;
        }
    }
    return out;
}

std::string base64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty())
        return out;
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string passwordDigest(const Nonce& nonce, std::string_view created, std::string_view password)
{
    std::string input(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    input += created;
    input += password;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    OPENSSL_cleanse(input.data(), input.size());
    return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Error randomNonce(Nonce& out)
{
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        char reason[256] = "unknown error";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, reason, sizeof reason);
        return Error(std::string("random source failed: ") + reason);
    }
    return {};
}

std::string securityHeader(std::string_view user, std::string_view password, const Nonce& nonce,
                           std::string_view created)
{
    const std::string nonceText(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    std::string token = "<UsernameToken>";
    token += "<Username>" + xmlEscape(user) + "</Username>";
    token += "<Password Type=\"" + std::string(passwordDigestType) + "\">" +
             passwordDigest(nonce, created, password) + "</Password>";
    token += "<Nonce EncodingType=\"" + std::string(base64BinaryType) + "\">" + base64(nonceText) + "</Nonce>";
    token += element("Created", nsUtility, xmlEscape(created));
    token += "</UsernameToken>";
    return element("Security", nsSecext, token);
}

std::string envelope(std::string_view header, std::string_view request)
{
    return element("Envelope", nsSoap, element("Header", nsSoap, header) + element("Body", nsSoap, request));
}

std::string getSystemDateAndTimeRequest()
{
    return element("GetSystemDateAndTime", nsDevice, "");
}

std::string getCapabilitiesRequest()
{
    return element("GetCapabilities", nsDevice, "");
}

std::string getDeviceInformationRequest()
{
    return element("GetDeviceInformation", nsDevice, "");
}

std::string getProfilesRequest()
{
    return element("GetProfiles", nsMedia, "");
}

std::string getStreamUriRequest(std::string_view profileToken)
{
    const std::string transport = element("Transport", nsSchema, element("Protocol", nsSchema, "tcp"));
    const std::string setup = element("StreamSetup", nsMedia, element("Stream", nsSchema, "rtsp") + transport);
    return element("GetStreamUri", nsMedia, setup + element("ProfileToken", nsMedia, xmlEscape(profileToken)));
}

// ---- answers ----

namespace {

struct ParserCtxtFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// What the parser saw that ends the parse at once.
struct ParseGuard {
    bool doctype = false;
};

// libxml2 writes some errors (of the encoding conversion, for one) to standard
// error through its generic handler; answers are the camera's, so they go nowhere.
void ignoreError(void*, const char*, ...) {}

void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    static_cast<ParseGuard*>(ctxt->_private)->doctype = true;
    xmlStopParser(ctxt);
}

std::string trimmed(std::string_view s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.remove_suffix(1);
    return std::string(s);
}

} // namespace

Error parseXml(std::string_view text, XmlDoc& out)
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { xmlInitParser(); });

    xmlSetGenericErrorFunc(nullptr, ignoreError); // per thread

    if (text.size() > static_cast<size_t>(INT_MAX))
        return Error("xml: answer too large");
    std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax)
        return Error("xml: out of memory");
    ParseGuard guard;
    ctxt->_private = &guard;
    // SOAP forbids a document type declaration: stop at its first sight, before
    // any entity of it is declared, so no expansion or loading can begin.
    ctxt->sax->internalSubset = refuseDoctype;
    ctxt->sax->externalSubset = refuseDoctype;
    XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (guard.doctype || (doc && (doc->intSubset || doc->extSubset)))
        return Error("xml: document type declaration not allowed");
    if (!doc || !ctxt->wellFormed) {
        const xmlError& e = ctxt->lastError;
        if (e.message)
            return Error("xml: " + trimmed(e.message) + " (line " + std::to_string(e.line) + ")");
        return Error("xml: not a well-formed document");
    }
    out = std::move(doc);
    return {};
}

bool isElement(const xmlNode* node, std::string_view ns, std::string_view name)
{
    return node && node->type == XML_ELEMENT_NODE && node->ns && view(node->ns->href) == ns &&
           view(node->name) == name;
}

const xmlNode* childElement(const xmlNode* parent, std::string_view ns, std::string_view name)
{
    if (!parent)
        return nullptr;
    for (const xmlNode* c = parent->children; c; c = c->next)
        if (isElement(c, ns, name))
            return c;
    return nullptr;
}

std::vector<const xmlNode*> childElements(const xmlNode* parent, std::string_view ns, std::string_view name)
{
    std::vector<const xmlNode*> out;
    if (!parent)
        return out;
    for (const xmlNode* c = parent->children; c; c = c->next)
        if (isElement(c, ns, name))
            out.push_back(c);
    return out;
}

std::string textOf(const xmlNode* node)
{
    std::string out;
    if (!node)
        return out;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            out += view(c->content);
    return out;
}

namespace {

Error faultError(const xmlNode* fault)
{
    const xmlNode* code = childElement(fault, nsSoap, "Code");
    const xmlNode* value = childElement(code, nsSoap, "Value");
    if (!value)
        return Error("SOAP fault without a code", errCameraFault());
    std::string text = textOf(value);
    bool login = false;
    for (const xmlNode* sub = childElement(code, nsSoap, "Subcode"); sub; sub = childElement(sub, nsSoap, "Subcode")) {
        const std::string subcode = textOf(childElement(sub, nsSoap, "Value"));
        text += " > " + subcode;
        // "ter:NotAuthorized", whatever prefix the camera binds to the namespace.
        login = login || subcode == "NotAuthorized" || subcode.ends_with(":NotAuthorized");
    }
    return Error(text, login ? errCameraLogin() : errCameraFault());
}

} // namespace

Error decodeEnvelope(std::string_view text, SoapAnswer& out)
{
    XmlDoc doc;
    if (Error err = parseXml(text, doc))
        return err;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!isElement(root, nsSoap, "Envelope"))
        return Error("answer is not a SOAP 1.2 envelope");
    const xmlNode* body = childElement(root, nsSoap, "Body");
    if (!body)
        return Error("SOAP envelope without a Body");
    const xmlNode* first = nullptr;
    for (const xmlNode* c = body->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (first)
            return Error("Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant");
        first = c;
    }
    if (!first)
        return Error("SOAP body is empty");
    if (isElement(first, nsSoap, "Fault"))
        return faultError(first);
    out.element = first;
    out.doc = std::move(doc);
    return {};
}

bool isDuration(std::string_view s)
{
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > start;
    };
    // One optional "<digits><unit>" for each unit in turn; a unit once passed cannot come back.
    const auto parts = [&](std::string_view units, bool seconds) {
        size_t next = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            digits();
            bool fraction = false;
            if (seconds && i < s.size() && s[i] == '.') {
                ++i;
                if (!digits())
                    return false;
                fraction = true;
            }
            if (i == s.size())
                return false;
            const size_t unit = units.find(s[i], next);
            if (unit == std::string_view::npos || (fraction && unit != units.size() - 1))
                return false;
            next = unit + 1;
            ++i;
        }
        return true;
    };
    if (i < s.size() && s[i] == '-')
        ++i;
    if (i == s.size() || s[i] != 'P')
        return false;
    ++i;
    if (!parts("YMD", false))
        return false;
    if (i < s.size() && s[i] == 'T') {
        ++i;
        if (!parts("HMS", true))
            return false;
    }
    return i == s.size();
}

namespace {

const Error& invalidFormat()
{
    static const Error err("invalid format");
    return err;
}

// The duration elements, by the schema, below `node`: each path ends at one.
Error checkDurations(const xmlNode* node, std::span<const std::string_view> path)
{
    if (path.empty())
        return isDuration(textOf(node)) ? Error() : invalidFormat();
    for (const xmlNode* c : childElements(node, nsSchema, path.front()))
        if (Error err = checkDurations(c, path.subspan(1)))
            return err;
    return {};
}

Error checkDurations(const xmlNode* node, std::initializer_list<std::string_view> path)
{
    return checkDurations(node, std::span<const std::string_view>(path.begin(), path.size()));
}

Error parseInt(const xmlNode* node, int64_t& out)
{
    out = 0;
    if (!node)
        return {};
    std::string text = textOf(node);
    std::string_view s = text;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return Error("invalid integer in " + std::string(view(node->name)));
    out = value;
    return {};
}

Error decodeDateTime(const xmlNode* node, CameraDateTime& out)
{
    const xmlNode* date = childElement(node, nsSchema, "Date");
    const xmlNode* time = childElement(node, nsSchema, "Time");
    for (auto [parent, name, field] : {std::tuple{date, "Year", &out.year}, std::tuple{date, "Month", &out.month},
                                       std::tuple{date, "Day", &out.day}, std::tuple{time, "Hour", &out.hour},
                                       std::tuple{time, "Minute", &out.minute},
                                       std::tuple{time, "Second", &out.second}})
        if (Error err = parseInt(childElement(parent, nsSchema, name), *field))
            return err;
    return {};
}

} // namespace

Error decodeSystemDateAndTime(const xmlNode* answer, SystemDateAndTime& out)
{
    const xmlNode* sdt = childElement(answer, nsDevice, "SystemDateAndTime");
    if (!sdt)
        return Error("answer without SystemDateAndTime");
    out = {};
    out.tz = textOf(childElement(childElement(sdt, nsSchema, "TimeZone"), nsSchema, "TZ"));
    if (const xmlNode* utc = childElement(sdt, nsSchema, "UTCDateTime")) {
        out.utc.emplace();
        if (Error err = decodeDateTime(utc, *out.utc))
            return err;
    }
    if (const xmlNode* local = childElement(sdt, nsSchema, "LocalDateTime")) {
        out.local.emplace();
        if (Error err = decodeDateTime(local, *out.local))
            return err;
    }
    return {};
}

Error decodeCapabilities(const xmlNode* answer, Capabilities& out)
{
    const xmlNode* caps = childElement(answer, nsDevice, "Capabilities");
    out = {};
    out.hasDevice = childElement(caps, nsSchema, "Device") != nullptr;
    const xmlNode* media = childElement(caps, nsSchema, "Media");
    out.hasMedia = media != nullptr;
    out.mediaXAddr = textOf(childElement(media, nsSchema, "XAddr"));
    return {};
}

std::vector<Field> DeviceInfo::fields() const
{
    return {{"Manufacturer", Manufacturer},
            {"Model", Model},
            {"FirmwareVersion", FirmwareVersion},
            {"SerialNumber", SerialNumber},
            {"HardwareID", HardwareID}};
}

Error decodeDeviceInformation(const xmlNode* answer, DeviceInfo& out)
{
    const auto field = [&](std::string_view name) { return textOf(childElement(answer, nsDevice, name)); };
    out.Manufacturer = field("Manufacturer");
    out.Model = field("Model");
    out.FirmwareVersion = field("FirmwareVersion");
    out.SerialNumber = field("SerialNumber");
    out.HardwareID = field("HardwareId");
    return {};
}

namespace {

// A positive xs:int with optional surrounding white space; 0 otherwise.
int positiveInt(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return 0;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

} // namespace

Error decodeProfiles(const xmlNode* answer, std::vector<Profile>& out)
{
    out.clear();
    for (const xmlNode* p : childElements(answer, nsMedia, "Profiles")) {
        for (const char* config : {"VideoEncoderConfiguration", "AudioEncoderConfiguration", "MetadataConfiguration"})
            if (Error err = checkDurations(p, {config, "SessionTimeout"}))
                return err;
        if (Error err = checkDurations(p, {"PTZConfiguration", "DefaultPTZTimeout"}))
            return err;
        Profile profile;
        if (xmlChar* token = xmlGetNoNsProp(const_cast<xmlNode*>(p), reinterpret_cast<const xmlChar*>("token"))) {
            profile.token = view(token);
            xmlFree(token);
        }
        profile.name = textOf(childElement(p, nsSchema, "Name"));
        const xmlNode* encoder = childElement(p, nsSchema, "VideoEncoderConfiguration");
        const xmlNode* rateControl = childElement(encoder, nsSchema, "RateControl");
        profile.frameRateLimit = positiveInt(textOf(childElement(rateControl, nsSchema, "FrameRateLimit")));
        profile.encoding = textOf(childElement(encoder, nsSchema, "Encoding"));
        const xmlNode* resolution = childElement(encoder, nsSchema, "Resolution");
        profile.width = positiveInt(textOf(childElement(resolution, nsSchema, "Width")));
        profile.height = positiveInt(textOf(childElement(resolution, nsSchema, "Height")));
        out.push_back(std::move(profile));
    }
    return {};
}

Error decodeStreamUri(const xmlNode* answer, std::string& uri)
{
    const xmlNode* media = childElement(answer, nsMedia, "MediaUri");
    if (!media)
        return Error("answer without MediaUri");
    if (Error err = checkDurations(media, {"Timeout"}))
        return err;
    uri = textOf(childElement(media, nsSchema, "Uri"));
    return {};
}

} // namespace kl::onvif
