/*
 * Runs an in-process HTTP server that plays an ONVIF camera for tests: it parses a SOAP request,
 * notes departures from the expected form, checks the credentials and answers from a
 * configuration, or misbehaves as that configuration asks. Impl::handle drives it: inspect and
 * checkHttpAuth fill a SeenRequest, the record is stored, then an answer is chosen. Answers are
 * templates whose {E}, {D}, {M}, {S} and {DECL} marks styled replaces before sending. Handlers run
 * on server threads, so records, nonces and the stop flag share one mutex and one condition
 * variable. The constructor binds before it starts the thread; the destructor raises the stop flag
 * before it joins.
 */
#include "fake_camera.h"

#include "app_onvif/camera_clock.h"

#include <httplib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

namespace kl::testing {

namespace {

// ---- namespaces ----

constexpr const char* nsSoap = "http://www.w3.org/2003/05/soap-envelope";
// The URIs are spelled out again although soap.h has the same ones, so a change to one there shows
// up here as a violation and not as a silent agreement.
constexpr const char* nsDevice = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* nsMedia = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* nsSchema = "http://www.onvif.org/ver10/schema";
constexpr const char* nsError = "http://www.onvif.org/ver10/error";
constexpr const char* nsSecext = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* nsUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// Compared as a whole with the Type attribute of Password, so the part after the # counts too.
constexpr const char* digestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char* base64Type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
// Namespace of the extension elements mixed into the answers, which a decoder has to pass over.
constexpr const char* nsVendor = "http://www.kinolink.example/fakecam/ver10/schema";
// Used both ways: inspect demands exactly this text of a request, and answer sends it back.
constexpr const char* soapContentType = "application/soap+xml; charset=utf-8";

// ---- small helpers, independent of the client's own ----

std::string str(const xmlChar* s)
{
    // libxml2 gives a null pointer for an absent string, and building a std::string from null is
    // undefined, so null becomes the empty string here.
    return s ? reinterpret_cast<const char*>(s) : "";
}

// Matches by namespace URI and local name, so the prefix plays no part. A null node, a text node
// or an element without a namespace gives false, which lets callers pass a root or child
// unchecked.
bool is(const xmlNode* n, const char* ns, const char* name)
{
    return n && n->type == XML_ELEMENT_NODE && n->ns && str(n->ns->href) == ns && str(n->name) == name;
}

// Direct children only, in document order. Whitespace and comments between them are dropped, so
// the callers can test count and position by index; a null parent gives an empty list.
std::vector<const xmlNode*> elements(const xmlNode* parent)
{
    std::vector<const xmlNode*> out;
    for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            out.push_back(c);
    return out;
}

// Joins the text and CDATA pieces directly below the node, as a parser may split one value into
// several. Text inside child elements is not included, and a null node gives an empty string.
std::string text(const xmlNode* n)
{
    std::string out;
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            out += str(c->content);
    return out;
}

std::string attr(const xmlNode* n, const char* name)
{
    // The call returns a copy that the caller has to free, or null when the attribute is absent.
    // The text is therefore copied into a string before xmlFree, and an absent attribute reads as
    // empty.
    xmlChar* v = xmlGetNoNsProp(const_cast<xmlNode*>(n), reinterpret_cast<const xmlChar*>(name));
    std::string out = str(v);
    xmlFree(v);
    return out;
}

// Makes a configured value fit for element text and for attributes in double quotes: a"b&c becomes
// a&quot;b&amp;c. Apostrophes stay as they are, so the result must not go into an attribute in
// single quotes.
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string encode64(const unsigned char* data, size_t n)
{
    // Base64 takes four characters for each started group of three bytes, and EVP_EncodeBlock adds
    // a NUL. A SHA-1 digest of 20 bytes needs 4 * 7 + 1 = 29 bytes here, and the resize below
    // drops the NUL to leave 28.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(std::max(len, 0)));
    return out;
}

bool decode64(const std::string& in, std::string& out)
{
    // Besides refusing text that is not in whole groups of four, this makes sure there are two
    // last characters for the padding count below.
    if (in.empty() || in.size() % 4 != 0)
        return false;
    std::string buf(in.size() / 4 * 3 + 1, '\0');
    const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (len < 0)
        return false;
    // EVP_DecodeBlock counts the padding as decoded zero bytes. A 16-byte nonce arrives as 24
    // characters ending in "==": the call returns 18, and taking off the 2 gives 16.
    const size_t padding = static_cast<size_t>(std::count(in.end() - 2, in.end(), '='));
    buf.resize(static_cast<size_t>(len) - padding);
    out = buf;
    return true;
}

// The nonce has to be the decoded bytes and created the very text that was sent; the same moment
// written another way, such as with more fraction digits, gives another digest.
std::string digestOf(const std::string& nonce, const std::string& created, const std::string& password)
{
    const std::string input = nonce + created + password;
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
    return encode64(md, sizeof md);
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day at the end of a year. For 1970-01-01 y becomes 1969, era 4, yoe 369 and doy 306: 584388
// + 134685 + 92 - 3 + 306 - 719468 = 0.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    // A 400-year era has 146097 days. Integer division cuts toward zero, so a negative year is
    // moved down by 399 first to make the result round down; yoe then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Five months from March on have 31, 30, 31, 30 and 31 days, 153 together, which the formula
    // spreads correctly: March starts at (0 + 2) / 5 = 0, April at (153 + 2) / 5 = 31.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// A calendar date and time of day in UTC or local time, as the caller means it. Month and day
// count from 1.
struct Civil {
    int64_t year, month, day, hour, minute, second;
};

// The inverse of daysFromCivil, with the time of day split off first. Second 0 gives days 719468,
// era 4, doe 135080, yoe 369, doy 306 and mp 10, which is day 1 of month 1 in 369 + 1600 + 1 =
// 1970.
Civil civilOf(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // For times before 1970 the remainder is negative. Second -1 gives day 0 and rest -1, which
    // become day -1 and 86399, that is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // Takes the leap days out of the day count before dividing by 365: one for each 1460 days,
    // given back for each full century of 36524, and taken again on the last day of the era, so
    // that yoe does not reach 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, 0 to 11. Values 10 and 11 are January and February, which
    // belong to the next calendar year; the line below adds that year.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d, rest / 3600, rest / 60 % 60, rest % 60};
}

// Seconds since the epoch of a Created text: YYYY-MM-DDThh:mm:ss, one to nine digits of a fraction, Z.
bool parseCreated(const std::string& s, double& seconds)
{
    // The %n count is not among the six conversions that sscanf returns. It must be 19, the length
    // of the full form, so "2024-1-2T3:4:5" fails although six numbers were read from it.
    int y, mo, d, h, mi, sec, used = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 || used != 19)
        return false;
    std::string rest = s.substr(19);
    double fraction = 0;
    if (!rest.empty() && rest[0] == '.') {
        size_t i = 1;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])))
            ++i;
        // i stands one past the last digit, with the point at index 0: 1 means a point without
        // digits, and more than 10 means over nine digits.
        if (i == 1 || i > 10)
            return false;
        // The slice still begins with the point, so ".25" is converted as "0.25".
        fraction = std::stod("0" + rest.substr(0, i));
        rest = rest.substr(i);
    }
    // What remains must be the single letter Z, so a zone offset such as +02:00 is refused, as is
    // other text after the time.
    if (rest != "Z")
        return false;
    // At present-day values a double steps by about a quarter of a microsecond, so the last digits
    // of a nine-digit fraction are rounded. That is far below the whole-second window the result
    // is compared with.
    seconds = static_cast<double>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec) + fraction;
    return true;
}

// Lets a unique_ptr own the parsed request, so the early returns of inspect release it. The nodes
// belong to the document and must not be kept after it.
struct XmlDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// ---- HTTP authentication ----

constexpr const char* realm = "fakecam";

// Two digits for each byte, with a leading zero where needed, as both sides of a digest comparison
// must have the same length. The buffer holds those two digits and the NUL.
std::string lowerHex(const unsigned char* data, size_t n)
{
    std::string out;
    char hex[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        out += hex;
    }
    return out;
}

// The lower-case hex digest of `text` with MD5 or SHA-256, as HTTP Digest writes it.
std::string hexDigest(bool sha256, const std::string& text)
{
    // Large enough for whichever digest is asked for; n receives the true length, 16 bytes for MD5
    // and 32 for SHA-256, so the text has 32 or 64 characters.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, sha256 ? EVP_sha256() : EVP_md5(), nullptr);
    return lowerHex(md, n);
}

// The result has twice as many characters as bytes asked for: randomHex(16) gives 32.
std::string randomHex(size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        std::abort(); // a test camera without a random source is of no use
    return lowerHex(raw.data(), raw.size());
}

// The parameters of a Digest Authorization header: name=token or name="quoted\"text", by commas.
std::map<std::string, std::string> digestParams(std::string_view s)
{
    std::map<std::string, std::string> out;
    size_t i = 0;
    const auto skipSpace = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ','))
            ++i;
    };
    // One turn reads one parameter; skipSpace also swallows the commas between them. The header
    // username="a\"b", nc=00000001 gives username as a"b and nc as 00000001. Text without a
    // further = ends the loop.
    for (skipSpace(); i < s.size(); skipSpace()) {
        const size_t eq = s.find('=', i);
        if (eq == std::string_view::npos)
            break;
        std::string name(s.substr(i, eq - i));
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        // Names are put in lower case because checkHttpAuth looks them up that way; values keep
        // their case, which matters for users and nonces.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            // Inside quotes a comma or blank is part of the value, and a backslash stands for the
            // character after it, so an escaped quote does not end the text.
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value += s[i];
            }
            // Steps over the closing quote. If it was absent, i ends one past the size, which the
            // "less than" tests here take as the end.
            ++i;
        } else {
            while (i < s.size() && s[i] != ',' && s[i] != ' ')
                value += s[i++];
        }
        // A name given twice keeps its last value.
        out[name] = value;
    }
    return out;
}

// ---- answers ----

struct Style {
    // The colon is part of the prefix, so a template can put a mark straight before a local name:
    // {S}Uri becomes tt:Uri or sch:Uri.
    std::string env, dev, media, schema; // prefixes with their colons
    std::string envelopeDecls;          // on Envelope
    // Where the service prefixes are declared differs by style: either all on Envelope, leaving
    // this empty, or on the answer element, leaving only the envelope prefix above.
    std::string answerDecls;            // on the answer element
    std::string head;                   // before the envelope
    std::string header;                 // Header element, or nothing
    std::string space;                  // between elements of the envelope
};

// Fills Style by position, so the order of the values in each case must follow the order of the
// members; all of them are strings, and the compiler would not notice two that changed places.
Style styleOf(AnswerStyle style)
{
    const std::string schemaDecls = std::string(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"") +
                                    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    switch (style) {
    case AnswerStyle::SoapEnv:
        return {"SOAP-ENV:", "tds:", "trt:", "tt:",
                std::string(" xmlns:SOAP-ENV=\"") + nsSoap + "\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\"" +
                    schemaDecls + " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" xmlns:tt=\"" + nsSchema +
                    "\" xmlns:tds=\"" + nsDevice + "\" xmlns:trt=\"" + nsMedia + "\" xmlns:ter=\"" + nsError +
                    "\" xmlns:vnd=\"" + nsVendor + "\"",
                "", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
                "<SOAP-ENV:Header><wsa:Action SOAP-ENV:mustUnderstand=\"true\">http://www.onvif.org/response</wsa:Action>"
                "</SOAP-ENV:Header>",
                ""};
    case AnswerStyle::Env:
        return {"env:", "tds:", "trt:", "tt:",
                std::string(" xmlns:env=\"") + nsSoap + "\"" + schemaDecls + " xmlns:tt=\"" + nsSchema +
                    "\" xmlns:tds=\"" + nsDevice + "\" xmlns:trt=\"" + nsMedia + "\" xmlns:ter=\"" + nsError +
                    "\" xmlns:vnd=\"" + nsVendor + "\"",
                "", "<?xml version='1.0' encoding='utf-8' ?>\n", "<env:Header/>", "\n  "};
    // Declares the service and schema prefixes on the answer element alone, uses other prefixes
    // than the two styles above, and sends neither an XML declaration nor a Header.
    case AnswerStyle::Local:
        return {"s:", "d:", "m:", "sch:", std::string(" xmlns:s=\"") + nsSoap + "\"",
                std::string(" xmlns:d=\"") + nsDevice + "\" xmlns:m=\"" + nsMedia + "\" xmlns:sch=\"" + nsSchema +
                    "\" xmlns:ter=\"" + nsError + "\" xmlns:vnd=\"" + nsVendor + "\"",
                "", "", ""};
    }
    // A value without a case gets a Style of empty strings.
    return {};
}

// Fills {E} {D} {M} {S} with the style's prefixes and {DECL} with its answer declarations.
std::string styled(const Style& s, const std::string& tmpl)
{
    // One pass from left to right; text that has been put in is not scanned again. A brace that
    // opens no known key is copied like any other character, and the scan goes on right behind it.
    std::string out;
    for (size_t i = 0; i < tmpl.size();) {
        if (tmpl[i] == '{') {
            const size_t end = tmpl.find('}', i);
            const std::string key = tmpl.substr(i + 1, end - i - 1);
            const std::string* value = key == "E"      ? &s.env
                                       : key == "D"    ? &s.dev
                                       : key == "M"    ? &s.media
                                       : key == "S"    ? &s.schema
                                       : key == "DECL" ? &s.answerDecls
                                                       : nullptr;
            if (value) {
                out += *value;
                i = end + 1;
                continue;
            }
        }
        out += tmpl[i++];
    }
    return out;
}

// Expects a body that styled has already filled, as it replaces no marks itself. The style's
// spacing goes between Header and Body but not inside Body, so the answer element directly follows
// the Body tag.
std::string envelopeOf(const Style& s, const std::string& body)
{
    return s.head + "<" + s.env + "Envelope" + s.envelopeDecls + ">" + s.space + s.header + s.space + "<" + s.env +
           "Body>" + body + "</" + s.env + "Body>" + s.space + "</" + s.env + "Envelope>\n";
}

// Returns a template: the {S} marks pass through snprintf untouched and still have to go through
// styled. The name is printed twice, for the opening and the closing tag.
std::string dateTime(const char* name, const Civil& c)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<{S}%s><{S}Time><{S}Hour>%lld</{S}Hour><{S}Minute>%lld</{S}Minute><{S}Second>%lld</{S}Second>"
                  "</{S}Time><{S}Date><{S}Year>%lld</{S}Year><{S}Month>%lld</{S}Month><{S}Day>%lld</{S}Day></{S}Date>"
                  "</{S}%s>",
                  name, static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                  static_cast<long long>(c.second), static_cast<long long>(c.year), static_cast<long long>(c.month),
                  static_cast<long long>(c.day), name);
    return buf;
}

// The first code becomes the Value of Code, and each later one a Subcode inside the one before it.
// With no codes at all, that Value is empty.
std::string faultBody(const std::vector<std::string>& codes, const std::string& reason)
{
    // "env:" in a code stands for the style's own envelope prefix.
    const auto code = [](const std::string& c) { return c.rfind("env:", 0) == 0 ? "{E}" + c.substr(4) : c; };
    std::string inner;
    // Builds from the innermost Subcode outward, visiting the indexes from size - 1 down to 1. For
    // three codes, codes[2] is wrapped first and then placed inside the element of codes[1]; for
    // one code the loop does not run.
    for (size_t i = codes.size(); i-- > 1;)
        inner = "<{E}Subcode><{E}Value>" + code(codes[i]) + "</{E}Value>" + inner + "</{E}Subcode>";
    return "<{E}Fault><{E}Code><{E}Value>" + (codes.empty() ? std::string() : code(codes[0])) + "</{E}Value>" + inner +
           "</{E}Code><{E}Reason><{E}Text xml:lang=\"en\">" + escape(reason) +
           "</{E}Text></{E}Reason><{E}Detail><vnd:Info xmlns:vnd=\"" + nsVendor + "\">fake camera</vnd:Info></{E}Detail></{E}Fault>";
}

} // namespace

// Nine levels of entities, each made of ten references to the level below. The text is a few
// hundred bytes, yet a full expansion of lol9 would give 10^9 copies of "lol", about 3 GB, so a
// parser that accepts it is noticed.
std::string billionLaughsDoctype()
{
    std::string dtd = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            dtd += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return dtd + "]>";
}

struct FakeCamera::Impl {
    FakeCameraConfig config;
    // Initialised from config.style, so it must stay declared after config: members are built in
    // the order of declaration.
    Style style;
    httplib::Server server;
    // This and port are written by the FakeCamera constructor before the listening thread starts
    // and only read afterwards, which is why handlers read them without the lock.
    std::string mediaXAddr;
    int port = 0;

    // Mutable, as const methods have to lock and wait too.
    mutable std::mutex lock;
    // Signalled for a newly recorded request and for the stop, so the waiters test their own
    // condition again on waking.
    mutable std::condition_variable changed;
    std::vector<SeenRequest> seen; // guarded by lock
    bool stopping = false;         // guarded by lock
    std::vector<SeenRequest> refused;                    // guarded by lock: answered 401
    std::set<std::string> nonces;                        // guarded by lock: the Digest nonces handed out
    std::set<std::pair<std::string, std::string>> counts; // guarded by lock: nonce and nc pairs already used
    // Drawn once per camera; a Digest answer has to bring it back unchanged.
    const std::string opaque = randomHex(8);

    explicit Impl(FakeCameraConfig c) : config(std::move(c)), style(styleOf(config.style)) {}

    // The one clock of this camera: the time it reports and the check of Created both use it, so a
    // client that corrects for clockOffset passes.
    std::chrono::system_clock::time_point cameraNow() const
    {
        return std::chrono::system_clock::now() + config.clockOffset;
    }

    // Waits for `d`, or for good with a negative `d`; false when the camera stops first.
    bool waitUnlessStopping(std::chrono::milliseconds d) const
    {
        // Waiting releases the lock, so other requests are still served meanwhile. wait_for
        // returns the value of the condition at the end, true for a stop, hence the negation for a
        // delay that ran its full length.
        std::unique_lock guard(lock);
        if (d.count() < 0) {
            changed.wait(guard, [&] { return stopping; });
            return false;
        }
        return !changed.wait_for(guard, d, [&] { return stopping; });
    }

    // ---- request inspection ----

    void checkElementForm(const xmlNode* n, SeenRequest& seen) const
    {
        // These four take the default namespace of the Security element above them and must not
        // declare one. The other elements must each declare their own, even where a parent has the
        // same URI.
        static const std::set<std::string> inherited = {"UsernameToken", "Username", "Password", "Nonce"};
        // Goes through the siblings here and through the children by recursion, so one call with
        // the root covers the whole tree.
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            const std::string name = str(n->name);
            if (n->ns && n->ns->prefix)
                seen.violations.push_back(name + ": prefix " + str(n->ns->prefix));
            // An element points to the declaration it resolved to. Only when that is an entry of
            // its own nsDef list was the default namespace declared on the element itself; one
            // relying on a parent points to the parent's entry.
            bool ownDefault = false;
            for (const xmlNs* d = n->nsDef; d; d = d->next) {
                if (d->prefix)
                    seen.violations.push_back(name + ": declares prefix " + str(d->prefix));
                else if (n->ns && d == n->ns)
                    ownDefault = true;
            }
            if (inherited.count(name)) {
                if (n->nsDef)
                    seen.violations.push_back(name + ": declares a namespace of its own");
                if (!n->ns || str(n->ns->href) != nsSecext)
                    seen.violations.push_back(name + ": not in the secext namespace");
            } else if (!ownDefault) {
                seen.violations.push_back(name + ": does not declare its namespace as default");
            }
            // libxml2 keeps namespace declarations in nsDef and not in this list, so only true
            // attributes are seen here. Two are allowed, and neither may have a namespace.
            for (const xmlAttr* a = n->properties; a; a = a->next) {
                const std::string an = str(a->name);
                const bool allowed = (name == "Password" && an == "Type") || (name == "Nonce" && an == "EncodingType");
                if (!allowed || a->ns)
                    seen.violations.push_back(name + ": attribute " + an);
            }
            checkElementForm(n->children, seen);
        }
    }

    void checkSecurity(const xmlNode* security, SeenRequest& seen) const
    {
        // Set before the form is checked, so that even a malformed header counts as carried, which
        // inspect relies on for GetSystemDateAndTime.
        seen.security = true;
        const auto tokens = elements(security);
        if (tokens.size() != 1 || !is(tokens[0], nsSecext, "UsernameToken")) {
            seen.violations.push_back("Security: not exactly one UsernameToken");
            return;
        }
        const auto parts = elements(tokens[0]);
        // The order is fixed as well as the set, since the code below reads the parts by index.
        if (parts.size() != 4 || !is(parts[0], nsSecext, "Username") || !is(parts[1], nsSecext, "Password") ||
            !is(parts[2], nsSecext, "Nonce") || !is(parts[3], nsUtility, "Created")) {
            seen.violations.push_back("UsernameToken: not Username, Password, Nonce, Created");
            return;
        }
        seen.username = text(parts[0]);
        seen.nonce = text(parts[2]);
        seen.created = text(parts[3]);
        if (attr(parts[1], "Type") != digestType)
            seen.violations.push_back("Password: wrong Type");
        if (attr(parts[2], "EncodingType") != base64Type)
            seen.violations.push_back("Nonce: wrong EncodingType");
        // A bad nonce is noted without leaving, so the checks of Created below still add their own
        // findings.
        std::string nonce;
        if (!decode64(seen.nonce, nonce) || nonce.size() != 16)
            seen.violations.push_back("Nonce: not 16 bytes in Base64");
        // The character before the closing Z is the last fraction digit: "12:00:00.50Z" is noted
        // and "12:00:00.5Z" is not. The point is required first, because "12:00:00Z" may rightly
        // end its seconds in zero.
        const size_t dot = seen.created.find('.');
        if (dot != std::string::npos && seen.created.size() >= 2 && seen.created[seen.created.size() - 2] == '0')
            seen.violations.push_back("Created: a trailing zero in the fraction");
        double created = 0;
        if (!parseCreated(seen.created, created)) {
            seen.violations.push_back("Created: wrong form " + seen.created);
            return;
        }
        const double cameraTime =
            std::chrono::duration<double>(cameraNow().time_since_epoch()).count();
        // The difference counts in both directions, so a Created ahead of the camera's clock is
        // treated like one behind it. The window is compared as a number of seconds.
        const bool fresh = std::abs(created - cameraTime) <= static_cast<double>(config.createdWindow.count());
        // The digest is computed again from the configured password and from the nonce and Created
        // just received; time, user and digest must all agree.
        seen.authenticated = fresh && seen.username == config.user &&
                             text(parts[1]) == digestOf(nonce, seen.created, config.password);
    }

    // Collects findings and refuses nothing itself; handle decides what they lead to. An early
    // return leaves the later fields, such as the operation, unfilled.
    void inspect(const httplib::Request& req, SeenRequest& seen) const
    {
        seen.path = req.path;
        seen.body = req.body;
        seen.contentType = req.get_header_value("Content-Type");
        seen.soapAction = req.has_header("SOAPAction");
        // Compared as text, so a different spacing or letter case is noted too.
        if (seen.contentType != soapContentType)
            seen.violations.push_back("Content-Type: " + seen.contentType);
        if (seen.soapAction)
            seen.violations.push_back("SOAPAction header present");
        // Searching backwards from position 0 tests just the start of the body, so an XML
        // declaration or a blank line before the envelope is noted.
        if (req.body.rfind("<Envelope xmlns=", 0) != 0)
            seen.violations.push_back("the body does not begin with the Envelope element");

        // No recovery option is given, so malformed text yields null. The options also keep the
        // parser off the network and its messages out of the test output.
        std::unique_ptr<xmlDoc, XmlDocFree> doc(
            xmlReadMemory(req.body.data(), static_cast<int>(req.body.size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        if (!doc) {
            seen.violations.push_back("not well-formed XML");
            return;
        }
        // Set by libxml2 when the text has a DOCTYPE, even one without entities.
        if (doc->intSubset)
            seen.violations.push_back("document type declaration");
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        if (!is(root, nsSoap, "Envelope")) {
            seen.violations.push_back("root is not a SOAP 1.2 Envelope");
            return;
        }
        checkElementForm(root, seen);
        const auto parts = elements(root);
        if (parts.size() != 2 || !is(parts[0], nsSoap, "Header") || !is(parts[1], nsSoap, "Body")) {
            seen.violations.push_back("Envelope: not Header then Body");
            return;
        }
        const auto headers = elements(parts[0]);
        // Children without any element are whitespace or other text, so a Header meant to be empty
        // must have nothing at all between its tags.
        if (headers.empty() && parts[0]->children)
            seen.violations.push_back("Header: not empty");
        // The first test notes whatever is not a single Security element; the second goes into the
        // header only when that form holds.
        if (headers.size() > 1 || (headers.size() == 1 && !is(headers[0], nsSecext, "Security")))
            seen.violations.push_back("Header: other than one Security element");
        if (headers.size() == 1 && is(headers[0], nsSecext, "Security"))
            checkSecurity(headers[0], seen);

        const auto body = elements(parts[1]);
        if (body.size() != 1) {
            seen.violations.push_back("Body: not exactly one element");
            return;
        }
        const xmlNode* op = body[0];
        seen.operation = str(op->name);
        const std::string ns = op->ns ? str(op->ns->href) : "";
        // An operation in neither list gets no check of namespace or path here; answerOf later
        // finds no answer for it.
        const bool device = seen.operation == "GetSystemDateAndTime" || seen.operation == "GetCapabilities" ||
                            seen.operation == "GetDeviceInformation" || seen.operation == "GetServices";
        const bool media = seen.operation == "GetProfiles" || seen.operation == "GetStreamUri" ||
                           seen.operation == "GetVideoSources";
        if (device && (ns != nsDevice || req.path != config.devicePath))
            seen.violations.push_back(seen.operation + ": not a device service request at " + config.devicePath);
        if (media && (ns != nsMedia || req.path != config.mediaPath))
            seen.violations.push_back(seen.operation + ": not a media service request at " + config.mediaPath);
        // Uses the flag that checkSecurity sets, so it has to come after the Header was read.
        if (seen.operation == "GetSystemDateAndTime" && seen.security)
            seen.violations.push_back("GetSystemDateAndTime: carries a Security header");
        const auto args = elements(op);
        if (seen.operation == "GetStreamUri") {
            checkStreamUriRequest(args, seen);
        } else if (!args.empty()) {
            seen.violations.push_back(seen.operation + ": has content");
        }
    }

    void checkStreamUriRequest(const std::vector<const xmlNode*>& args, SeenRequest& seen) const
    {
        if (args.size() != 2 || !is(args[0], nsMedia, "StreamSetup") || !is(args[1], nsMedia, "ProfileToken")) {
            seen.violations.push_back("GetStreamUri: not StreamSetup then ProfileToken");
            return;
        }
        // Stored before the setup is checked, because a request with a faulty setup is still
        // answered when strictForm is off, and streamUriOf needs the token for that.
        seen.profileToken = text(args[1]);
        const auto setup = elements(args[0]);
        if (setup.size() != 2 || !is(setup[0], nsSchema, "Stream") || text(setup[0]) != "rtsp" ||
            !is(setup[1], nsSchema, "Transport")) {
            seen.violations.push_back("StreamSetup: not Stream \"rtsp\" then Transport");
            return;
        }
        const auto transport = elements(setup[1]);
        if (transport.size() != 1 || !is(transport[0], nsSchema, "Protocol") || text(transport[0]) != "tcp")
            seen.violations.push_back("Transport: not only Protocol \"tcp\"");
        // Noted as a violation only; without strictForm such a token is answered with the camera's
        // common stream URI.
        if (std::none_of(config.profiles.begin(), config.profiles.end(),
                         [&](const FakeProfile& p) { return p.token == seen.profileToken; }))
            seen.violations.push_back("GetStreamUri: no profile has the token " + seen.profileToken);
    }

    // ---- HTTP authentication ----

    // Fills seen.httpScheme and seen.httpAuthenticated from the Authorization header.
    void checkHttpAuth(const httplib::Request& req, SeenRequest& seen)
    {
        // Without the header this is empty, and so is the scheme. The scheme is recorded whatever
        // it is, so a test can see what the client chose even when the camera does not accept it.
        const std::string header = req.get_header_value("Authorization");
        const size_t space = header.find(' ');
        seen.httpScheme = header.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : header.substr(space + 1);
        if (seen.httpScheme == "Basic") {
            std::string decoded;
            // Basic counts only where the configuration offers it; the user and password have to
            // match as one text, joined by the colon.
            seen.httpAuthenticated = (config.httpAuth == HttpAuth::Basic || config.httpAuth == HttpAuth::DigestOrBasic) &&
                                     decode64(rest, decoded) && decoded == config.user + ":" + config.password;
            return;
        }
        if (seen.httpScheme != "Digest" || config.httpAuth == HttpAuth::Basic)
            return;
        const bool sha256 = config.httpAuth == HttpAuth::DigestSha256;
        // A map of its own, since reading an absent name with [] adds an empty value. The
        // comparisons below then fail for a missing parameter without separate tests.
        auto p = digestParams(rest);
        // HTTP Digest takes a header without an algorithm to mean MD5, so with DigestSha256 the
        // client has to name SHA-256.
        const std::string algorithm = p.count("algorithm") ? p["algorithm"] : "MD5";
        // These tests come before the nonce is looked at, so a header that fails here does not use
        // up its count.
        if (p["username"] != config.user || p["realm"] != realm || p["uri"] != req.target || p["qop"] != "auth" ||
            p["nc"].size() != 8 || p["cnonce"].empty() || p["opaque"] != opaque ||
            algorithm != (sha256 ? "SHA-256" : "MD5"))
            return;
        {
            // The insert both tests and records the pair in one step under the lock, so of two
            // equal requests at the same time just one gets on. With one nonce, nc 00000001 and
            // then 00000002 pass, and 00000001 again does not; a wrong response uses up its count
            // as well.
            std::scoped_lock guard(lock);
            // A nonce of another camera, or a count seen before: a replay.
            if (!nonces.count(p["nonce"]) || !counts.insert({p["nonce"], p["nc"]}).second)
                return;
        }
        // The two halves of the Digest scheme: user, realm and password in ha1, method and target
        // in ha2. The nonce, count and client nonce join them below, which ties the response to
        // this one request.
        const std::string ha1 = hexDigest(sha256, config.user + ":" + realm + ":" + config.password);
        const std::string ha2 = hexDigest(sha256, req.method + ":" + req.target);
        seen.httpAuthenticated =
            p["response"] == hexDigest(sha256, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    }

    void challenge(httplib::Response& res)
    {
        res.status = 401;
        const std::string basic = std::string("Basic realm=\"") + realm + "\"";
        if (config.httpAuth == HttpAuth::Basic) {
            res.set_header("WWW-Authenticate", basic);
        } else {
            // Each challenge brings a new nonce, stored before the header can leave, so a quick
            // reply finds it known. Nonces are not removed, so each stays usable for as long as
            // the camera lives.
            const std::string nonce = randomHex(16);
            {
                std::scoped_lock guard(lock);
                nonces.insert(nonce);
            }
            res.set_header("WWW-Authenticate",
                           std::string("Digest realm=\"") + realm + "\", qop=\"auth\", nonce=\"" + nonce +
                               "\", opaque=\"" + opaque + "\", algorithm=" +
                               (config.httpAuth == HttpAuth::DigestSha256 ? "SHA-256" : "MD5"));
            // A second header of the same name, as cameras that offer both write it.
            if (config.httpAuth == HttpAuth::DigestOrBasic)
                res.set_header("WWW-Authenticate", basic);
        }
        res.set_content("<html><body><h1>401 Unauthorized</h1></body></html>", "text/html");
    }

    // ---- answers ----

    std::string answerOf(const SeenRequest& seen, bool badDuration) const
    {
        // Returns a template with its marks still in place; handle passes it through styled. An
        // empty string means that the operation is unknown, and handle turns that into a fault.
        const std::string& op = seen.operation;
        if (op == "GetSystemDateAndTime")
            return systemDateAndTime();
        if (op == "GetCapabilities")
            return capabilities();
        if (op == "GetServices")
            return services();
        if (op == "GetDeviceInformation")
            return "<{D}GetDeviceInformationResponse{DECL}><{D}Manufacturer>" + escape(config.manufacturer) +
                   "</{D}Manufacturer><{D}Model>" + escape(config.model) + "</{D}Model><{D}FirmwareVersion>" +
                   escape(config.firmware) + "</{D}FirmwareVersion><{D}SerialNumber>" + escape(config.serial) +
                   "</{D}SerialNumber><{D}HardwareId>" + escape(config.hardwareId) +
                   "</{D}HardwareId></{D}GetDeviceInformationResponse>";
        if (op == "GetProfiles")
            return profiles(badDuration);
        if (op == "GetVideoSources")
            return "<{M}GetVideoSourcesResponse{DECL}><{M}VideoSources token=\"VideoSource_1\"><{S}Framerate>25"
                   "</{S}Framerate><{S}Resolution><{S}Width>1920</{S}Width><{S}Height>1080</{S}Height></{S}Resolution>"
                   "</{M}VideoSources></{M}GetVideoSourcesResponse>";
        // The bad duration "PT60" lacks its unit letter, so it is no ISO 8601 duration, while
        // "PT0S" is one.
        if (op == "GetStreamUri")
            return "<{M}GetStreamUriResponse{DECL}><{M}MediaUri><{S}Uri>" + escape(streamUriOf(seen.profileToken)) +
                   "</{S}Uri><{S}InvalidAfterConnect>false</{S}InvalidAfterConnect><{S}InvalidAfterReboot>false"
                   "</{S}InvalidAfterReboot><{S}Timeout>" +
                   std::string(badDuration ? "PT60" : "PT0S") + "</{S}Timeout></{M}MediaUri></{M}GetStreamUriResponse>";
        return "";
    }

    // A profile's own URI wins. An unknown token, or a profile without a URI, falls through to the
    // one of the camera.
    std::string streamUriOf(const std::string& token) const
    {
        for (const FakeProfile& p : config.profiles)
            if (p.token == token && !p.streamUri.empty())
                return p.streamUri;
        return config.streamUri;
    }

    std::string systemDateAndTime() const
    {
        const int64_t utc =
            std::chrono::duration_cast<std::chrono::seconds>(cameraNow().time_since_epoch()).count();
        int64_t local = utc;
        onvif::posixUtcToLocal(config.tz, utc, local); // an unknown zone shows UTC as its local time
        // The type and DaylightSavings are fixed texts and do not follow config.tz, so a client
        // has to work from the TZ string and the two times.
        std::string out = "<{D}GetSystemDateAndTimeResponse{DECL}><{D}SystemDateAndTime><{S}DateTimeType>Manual"
                          "</{S}DateTimeType><{S}DaylightSavings>false</{S}DaylightSavings><{S}TimeZone><{S}TZ>" +
                          escape(config.tz) + "</{S}TZ></{S}TimeZone>";
        // Without this element the client has only the local time and the TZ string to find the
        // camera's UTC from.
        if (config.reportUtc)
            out += dateTime("UTCDateTime", civilOf(utc));
        out += dateTime("LocalDateTime", civilOf(local));
        // The vendor element declares its own prefix, so it is well formed in every style.
        out += "<{S}Extension><vnd:NTPSync xmlns:vnd=\"" + std::string(nsVendor) +
               "\">false</vnd:NTPSync></{S}Extension></{D}SystemDateAndTime></{D}GetSystemDateAndTimeResponse>";
        return out;
    }

    std::string capabilities() const
    {
        const std::string base = "http://" + config.host + ":" + std::to_string(port);
        // With reportDevice or reportMedia off, the matching block is sent inside an XML comment,
        // so a decoder must not find it by searching the text. XML forbids two hyphens in a row
        // within a comment, so the block, including the configured path or address in it, must not
        // contain them. Several services carry an XAddr, and the client has to take the one below
        // Media.
        return "<{D}GetCapabilitiesResponse{DECL}><{D}Capabilities>"
               "<{S}Analytics><{S}XAddr>" + base + "/onvif/Analytics</{S}XAddr><{S}RuleSupport>true</{S}RuleSupport>"
               "<{S}AnalyticsModuleSupport>true</{S}AnalyticsModuleSupport></{S}Analytics>"
               + std::string(config.reportDevice ? "" : "<!--") +
               "<{S}Device><{S}XAddr>" + base + config.devicePath + "</{S}XAddr><{S}Network><{S}IPFilter>true"
               "</{S}IPFilter><{S}ZeroConfiguration>true</{S}ZeroConfiguration><{S}IPVersion6>true</{S}IPVersion6>"
               "<{S}DynDNS>false</{S}DynDNS></{S}Network><{S}System><{S}DiscoveryResolve>false</{S}DiscoveryResolve>"
               "<{S}DiscoveryBye>true</{S}DiscoveryBye><{S}RemoteDiscovery>false</{S}RemoteDiscovery>"
               "<{S}SystemBackup>false</{S}SystemBackup><{S}SystemLogging>true</{S}SystemLogging>"
               "<{S}FirmwareUpgrade>true</{S}FirmwareUpgrade><{S}SupportedVersions><{S}Major>2</{S}Major>"
               "<{S}Minor>60</{S}Minor></{S}SupportedVersions></{S}System><{S}Security><{S}TLS1.1>false</{S}TLS1.1>"
               "<{S}TLS1.2>false</{S}TLS1.2><{S}OnboardKeyGeneration>false</{S}OnboardKeyGeneration>"
               "<{S}AccessPolicyConfig>false</{S}AccessPolicyConfig><{S}X.509Token>false</{S}X.509Token>"
               "<{S}SAMLToken>false</{S}SAMLToken><{S}KerberosToken>false</{S}KerberosToken>"
               "<{S}RELToken>false</{S}RELToken></{S}Security></{S}Device>" +
               std::string(config.reportDevice ? "" : "-->") +
               "<{S}Events><{S}XAddr>" + base + "/onvif/Events</{S}XAddr><{S}WSSubscriptionPolicySupport>true"
               "</{S}WSSubscriptionPolicySupport><{S}WSPullPointSupport>true</{S}WSPullPointSupport>"
               "<{S}WSPausableSubscriptionManagerInterfaceSupport>false</{S}WSPausableSubscriptionManagerInterfaceSupport>"
               "</{S}Events><{S}Imaging><{S}XAddr>" + base + "/onvif/Imaging</{S}XAddr></{S}Imaging>" +
               std::string(config.reportMedia ? "" : "<!--") +
               "<{S}Media><{S}XAddr>" + escape(mediaXAddr) + "</{S}XAddr><{S}StreamingCapabilities>"
               "<{S}RTPMulticast>true</{S}RTPMulticast><{S}RTP_TCP>true</{S}RTP_TCP><{S}RTP_RTSP_TCP>true"
               "</{S}RTP_RTSP_TCP></{S}StreamingCapabilities><{S}Extension><{S}ProfileCapabilities>"
               "<{S}MaximumNumberOfProfiles>10</{S}MaximumNumberOfProfiles></{S}ProfileCapabilities></{S}Extension>"
               "</{S}Media>" + std::string(config.reportMedia ? "" : "-->") +
               "<{S}Extension><vnd:Capabilities xmlns:vnd=\"" + nsVendor + "\"><vnd:XAddr>" + base +
               "/onvif/Vendor</vnd:XAddr><vnd:SmartDetection>true</vnd:SmartDetection></vnd:Capabilities>"
               "</{S}Extension></{D}Capabilities></{D}GetCapabilitiesResponse>";
    }

    std::string services() const
    {
        const std::string base = "http://" + config.host + ":" + std::to_string(port);
        // Builds one Service entry as a template; both entries give the same addresses that
        // capabilities reports for these services.
        const auto service = [](const std::string& ns, const std::string& xaddr) {
            return "<{D}Service><{D}Namespace>" + ns + "</{D}Namespace><{D}XAddr>" + escape(xaddr) +
                   "</{D}XAddr><{D}Version><{S}Major>2</{S}Major><{S}Minor>60</{S}Minor></{D}Version></{D}Service>";
        };
        return "<{D}GetServicesResponse{DECL}>" + service(nsDevice, base + config.devicePath) +
               service(nsMedia, mediaXAddr) + "</{D}GetServicesResponse>";
    }

    // The encoder's Encoding and Resolution, each where the profile has it.
    static std::string encoding(const FakeProfile& p)
    {
        std::string out;
        // An empty encoding leaves the element out altogether, which is a different case for a
        // decoder than an empty element.
        if (!p.encoding.empty())
            out += "<{S}Encoding>" + escape(p.encoding) + "</{S}Encoding>";
        // One positive side is enough to write both: 1920 by 0 gives a Height of 0, while 0 by 0
        // gives no Resolution.
        if (p.width > 0 || p.height > 0)
            out += "<{S}Resolution><{S}Width>" + std::to_string(p.width) + "</{S}Width><{S}Height>" +
                   std::to_string(p.height) + "</{S}Height></{S}Resolution>";
        return out;
    }

    std::string profiles(bool badDuration) const
    {
        std::string out = "<{M}GetProfilesResponse{DECL}>";
        for (size_t i = 0; i < config.profiles.size(); ++i) {
            const FakeProfile& p = config.profiles[i];
            const std::string n = std::to_string(i + 1);
            // UseCount is the number of profiles, since all of them share the one video source. A
            // frameRateLimit of 0 leaves that element out of RateControl, and the H264 block
            // appears for exactly that encoding. The bad SessionTimeout "PT1M30" lacks the letter
            // after 30.
            out += "<{M}Profiles token=\"" + escape(p.token) + "\" fixed=\"true\"><{S}Name>" + escape(p.name) +
                   "</{S}Name><{S}VideoSourceConfiguration token=\"VideoSourceToken\"><{S}Name>VideoSourceConfig"
                   "</{S}Name><{S}UseCount>" + std::to_string(config.profiles.size()) + "</{S}UseCount>"
                   "<{S}SourceToken>VideoSource_1</{S}SourceToken><{S}Bounds x=\"0\" y=\"0\" width=\"1920\" "
                   "height=\"1080\"></{S}Bounds></{S}VideoSourceConfiguration>"
                   "<{S}VideoEncoderConfiguration token=\"VideoEncoderToken_" + n + "\"><{S}Name>VideoEncoder_" + n +
                   "</{S}Name><{S}UseCount>1</{S}UseCount>" + encoding(p) + "<{S}Quality>3.000000</{S}Quality>"
                   "<{S}RateControl>" + (p.frameRateLimit > 0 ? "<{S}FrameRateLimit>" + std::to_string(p.frameRateLimit) +
                   "</{S}FrameRateLimit>" : std::string()) + "<{S}EncodingInterval>1"
                   "</{S}EncodingInterval><{S}BitrateLimit>4096</{S}BitrateLimit></{S}RateControl>" +
                   (p.encoding == "H264" ? "<{S}H264><{S}GovLength>50</{S}GovLength><{S}H264Profile>Main"
                                           "</{S}H264Profile></{S}H264>" : std::string()) + "<{S}Multicast>"
                   "<{S}Address><{S}Type>IPv4</{S}Type><{S}IPv4Address>0.0.0.0</{S}IPv4Address></{S}Address>"
                   "<{S}Port>8860</{S}Port><{S}TTL>128</{S}TTL><{S}AutoStart>false</{S}AutoStart></{S}Multicast>"
                   "<{S}SessionTimeout>" + std::string(badDuration ? "PT1M30" : "PT5S") + "</{S}SessionTimeout>"
                   "</{S}VideoEncoderConfiguration>"
                   "<{S}PTZConfiguration token=\"PTZToken\"><{S}Name>PTZ</{S}Name><{S}UseCount>1</{S}UseCount>"
                   "<{S}NodeToken>PTZNODETOKEN</{S}NodeToken><{S}DefaultPTZTimeout>PT5S</{S}DefaultPTZTimeout>"
                   "</{S}PTZConfiguration>"
                   "<{S}Extension><vnd:ProfileExtension xmlns:vnd=\"" + std::string(nsVendor) +
                   "\"><vnd:Channel>1</vnd:Channel></vnd:ProfileExtension></{S}Extension></{M}Profiles>";
        }
        return out + "</{M}GetProfilesResponse>";
    }

    void answer(httplib::Response& res, int status, const std::string& body) const
    {
        res.status = status;
        res.set_content(body, soapContentType);
    }

    // The codes come as plain text, outermost first; the envelope prefix is put in here, so
    // callers write "env:" whatever the style.
    void answerFault(httplib::Response& res, int status, const std::vector<std::string>& codes,
                     const std::string& reason) const
    {
        answer(res, status, envelopeOf(style, styled(style, faultBody(codes, reason))));
    }

    // An entry for the operation itself goes before the "*" entry for all. With neither, the
    // default setting is returned.
    MisbehaviourSetting misbehaviourFor(const std::string& op) const
    {
        if (auto it = config.misbehave.find(op); it != config.misbehave.end())
            return it->second;
        if (auto it = config.misbehave.find("*"); it != config.misbehave.end())
            return it->second;
        return {};
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        SeenRequest seen;
        inspect(req, seen);
        // Has to run before the record is stored, as requests() and challenged() hand out copies
        // that should already carry the result.
        checkHttpAuth(req, seen);
        // As real cameras do, the time is told to anyone: the WS-Security digest needs it first.
        if (config.httpAuth != HttpAuth::None && !config.user.empty() && !seen.httpAuthenticated &&
            seen.operation != "GetSystemDateAndTime") {
            {
                // A challenged request goes on this list and not on seen, so requests() and
                // waitForRequests do not count it; the client's second try, with credentials, is
                // the one that counts.
                std::scoped_lock guard(lock);
                refused.push_back(seen);
            }
            challenge(res);
            return;
        }
        {
            // Recorded before the answer is made, so a test can wait for a request that will hang.
            // The this-> is needed because the local variable hides the member.
            std::scoped_lock guard(lock);
            this->seen.push_back(seen);
        }
        changed.notify_all();
        // Called on the server's thread without the lock held, so the callback may call requests()
        // or operations() without blocking itself. The answer waits until it returns.
        if (config.onRequest)
            config.onRequest(seen);

        const MisbehaviourSetting mis = misbehaviourFor(seen.operation);
        // The kinds handled here answer at once, before the checks of form and WS-Security. The
        // others pass those checks first and then spoil an otherwise normal answer.
        switch (mis.kind) {
        case Misbehaviour::HttpStatus:
            // The fixed nonce in this challenge is not put into nonces, so checkHttpAuth refuses a
            // Digest reply made with it, and the client meets a 401 that its credentials cannot
            // clear.
            res.status = mis.status;
            if (mis.status == 401 && mis.challenge)
                res.set_header("WWW-Authenticate", "Digest realm=\"fakecam\", qop=\"auth\", nonce=\"0123456789abcdef\"");
            res.set_content("<html><body><h1>" + std::to_string(mis.status) + "</h1></body></html>", "text/html");
            return;
        case Misbehaviour::Fault:
            answerFault(res, 500, mis.faultCodes, "the camera was told to fail");
            return;
        case Misbehaviour::Hang:
            // Holds this server thread until the destructor raises the stop flag; the status below
            // just lets the handler finish.
            waitUnlessStopping(std::chrono::milliseconds(-1));
            res.status = 503;
            return;
        case Misbehaviour::DtdBomb:
            // The style's own head is cut off, because an XML declaration may stand only at the
            // very start and the document type must come before the root element.
            answer(res, 200,
                   "<?xml version=\"1.0\"?>\n" + billionLaughsDoctype() +
                       envelopeOf(style, styled(style, "<{D}Bomb{DECL}>&lol9;</{D}Bomb>")).substr(style.head.size()));
            return;
        case Misbehaviour::ExternalEntity:
            // The entity names a local file. A client that loaded external entities would carry
            // its text into the decoded answer, where a test can see it.
            answer(res, 200,
                   "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" +
                       envelopeOf(style, styled(style, "<{D}Leak{DECL}>&xxe;</{D}Leak>")).substr(style.head.size()));
            return;
        case Misbehaviour::NotXml:
            // Status 200 with an html element that is never closed, so it fails as XML and not by
            // its HTTP status.
            answer(res, 200, "<html><body>ONVIF is not enabled</body>");
            return;
        default:
            break;
        }

        // Comes before the check of credentials, so a malformed request is told of its first
        // violation and not that it lacks authorization.
        if (config.strictForm && !seen.violations.empty()) {
            answerFault(res, 400, {"env:Sender", "ter:InvalidArgVal", "ter:InvalidArgs"}, seen.violations.front());
            return;
        }
        // An empty configured user turns this check off, as it does the HTTP one above.
        const bool needsAuth = !config.user.empty() && seen.operation != "GetSystemDateAndTime";
        if (needsAuth && !seen.authenticated) {
            answerFault(res, 400, {"env:Sender", "ter:NotAuthorized"}, "Sender not Authorized");
            return;
        }
        std::string body = answerOf(seen, mis.kind == Misbehaviour::BadDuration);
        if (body.empty()) {
            answerFault(res, 400, {"env:Receiver", "ter:ActionNotSupported"}, "unknown operation");
            return;
        }
        // Doubled while still a template, so both copies get their declarations and the answer
        // stays well formed; only the single-element rule is broken.
        if (mis.kind == Misbehaviour::TwoBodyElements)
            body += body;
        // The padding alone is 4194304 + 512 bytes, just above the maxAnswerSize of soap.h, so the
        // limit is passed however short the real answer is.
        if (mis.kind == Misbehaviour::Oversized)
            body += "<vnd:Padding xmlns:vnd=\"" + std::string(nsVendor) + "\">" + std::string(4 * 1024 * 1024 + 512, 'x') +
                    "</vnd:Padding>";
        const std::string whole = envelopeOf(style, styled(style, body));
        // If the camera stops during the delay, no answer is made.
        if (mis.kind == Misbehaviour::Slow && !waitUnlessStopping(mis.delay))
            return;
        if (mis.kind == Misbehaviour::StallBody) {
            res.status = 200;
            const size_t half = whole.size() / 2;
            // The full length is announced, the first half is sent, and the next call waits for
            // the stop and then returns false to break off. The body is captured by copy because
            // this runs after handle has returned; the Impl lives on until the destructor has
            // joined the server.
            res.set_content_provider(whole.size(), soapContentType,
                                     [this, whole, half](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset < half)
                                             return sink.write(whole.data() + offset, half - offset);
                                         waitUnlessStopping(std::chrono::milliseconds(-1));
                                         return false;
                                     });
            return;
        }
        answer(res, 200, whole);
    }
};

FakeCamera::FakeCamera(FakeCameraConfig config) : impl_(std::make_unique<Impl>(std::move(config)))
{
    // libxml2 has to be initialised before several threads parse with it, and a test process may
    // create more than one camera.
    static std::once_flag xmlInit;
    std::call_once(xmlInit, [] { xmlInitParser(); });
    Impl& s = *impl_;
    s.server.set_keep_alive_max_count(100);
    s.server.set_tcp_nodelay(s.config.tcpNoDelay);
    const auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
    s.server.Post(s.config.devicePath, handler);
    // With one shared path a single route serves both services; inspect checks the namespace of
    // the operation in either case.
    if (s.config.mediaPath != s.config.devicePath)
        s.server.Post(s.config.mediaPath, handler);
    // Does not go through handle, so the probe below never shows up among the recorded requests.
    s.server.Get("/ready", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    // Port 0 asks the system for a free one, which lets cameras run side by side. A fixed port
    // that cannot be bound gives -1.
    port_ = s.config.port == 0 ? s.server.bind_to_any_port(s.config.host)
                               : (s.server.bind_to_port(s.config.host, s.config.port) ? s.config.port : -1);
    // After a failed bind no thread is started; the destructor allows for that by testing
    // joinable.
    if (port_ <= 0)
        return;
    // These two must be set before the thread starts, since handlers read them without a lock.
    // address() needs port_, so they also have to follow the bind.
    s.port = port_;
    s.mediaXAddr = s.config.mediaXAddr.empty() ? "http://" + address() + s.config.mediaPath : s.config.mediaXAddr;
    server_ = std::thread([&s] { s.server.listen_after_bind(); });
    // Returns once the server accepts: stop() would be lost before that.
    httplib::Client probe(s.config.host, port_);
    // An answer to the GET shows that the server is accepting. Its result is not looked at, so the
    // constructor also returns if no answer comes.
    probe.set_connection_timeout(std::chrono::seconds(10));
    probe.Get("/ready");
}

FakeCamera::~FakeCamera()
{
    {
        // Changed under the lock, so a handler that has just tested the flag and is about to sleep
        // cannot miss the signal.
        std::scoped_lock guard(impl_->lock);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    // Follows the flag and the signal: a handler still waiting in Hang or StallBody would keep its
    // server thread busy, and the join below would not return.
    impl_->server.stop();
    if (server_.joinable())
        server_.join();
}

// Also called by the constructor, as soon as port_ is set, to form the default media address.
std::string FakeCamera::address() const
{
    return impl_->config.host + ":" + std::to_string(port_);
}

std::vector<SeenRequest> FakeCamera::requests() const
{
    // Returns a copy made under the lock, so a test can go through it while further requests
    // arrive.
    std::scoped_lock guard(impl_->lock);
    return impl_->seen;
}

std::vector<std::string> FakeCamera::operations() const
{
    std::vector<std::string> out;
    for (const SeenRequest& r : requests())
        out.push_back(r.operation);
    return out;
}

std::vector<SeenRequest> FakeCamera::challenged() const
{
    std::scoped_lock guard(impl_->lock);
    return impl_->refused;
}

// Puts the operation before each finding. Requests refused with an HTTP challenge are not among
// those looked at; their findings are in the records of challenged().
std::vector<std::string> FakeCamera::violations() const
{
    std::vector<std::string> out;
    for (const SeenRequest& r : requests())
        for (const std::string& v : r.violations)
            out.push_back(r.operation + ": " + v);
    return out;
}

// Counts all requests recorded since the start, not new ones: after two requests, waiting for a
// third takes n = 3. Returns at once if enough are there, and false when the limit passes first.
bool FakeCamera::waitForRequests(size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock guard(impl_->lock);
    return impl_->changed.wait_for(guard, limit, [&] { return impl_->seen.size() >= n; });
}

std::chrono::system_clock::time_point FakeCamera::cameraNow() const
{
    return impl_->cameraNow();
}

} // namespace kl::testing
