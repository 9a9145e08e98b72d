#include "app_onvif/soap.h"
#include "app_onvif/testing/fake_camera.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace kl::onvif {
namespace {

const std::string soapNs = "http://www.w3.org/2003/05/soap-envelope";

TEST(Requests, UnauthenticatedEnvelopeByteForByte)
{
    EXPECT_EQ(envelope("", getSystemDateAndTimeRequest()),
              "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\">"
              "<Header xmlns=\"http://www.w3.org/2003/05/soap-envelope\"></Header>"
              "<Body xmlns=\"http://www.w3.org/2003/05/soap-envelope\">"
              "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"></GetSystemDateAndTime>"
              "</Body></Envelope>");
}

TEST(Requests, OperationElements)
{
    EXPECT_EQ(getCapabilitiesRequest(),
              "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"></GetCapabilities>");
    EXPECT_EQ(getDeviceInformationRequest(),
              "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"></GetDeviceInformation>");
    EXPECT_EQ(getProfilesRequest(), "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"></GetProfiles>");
    EXPECT_EQ(getStreamUriRequest("Profile_1&<2>"),
              "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\">"
              "<StreamSetup xmlns=\"http://www.onvif.org/ver10/media/wsdl\">"
              "<Stream xmlns=\"http://www.onvif.org/ver10/schema\">rtsp</Stream>"
              "<Transport xmlns=\"http://www.onvif.org/ver10/schema\">"
              "<Protocol xmlns=\"http://www.onvif.org/ver10/schema\">tcp</Protocol></Transport></StreamSetup>"
              "<ProfileToken xmlns=\"http://www.onvif.org/ver10/media/wsdl\">Profile_1&amp;&lt;2&gt;</ProfileToken>"
              "</GetStreamUri>");
}

TEST(Requests, SecurityHeaderByteForByte)
{
    Nonce nonce;
    for (size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = static_cast<uint8_t>(i);
    // Digest and nonce computed independently (Python hashlib/base64).
    EXPECT_EQ(securityHeader("adm<in", "secret", nonce, "2024-03-01T12:00:00Z"),
              "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
              "<UsernameToken><Username>adm&lt;in</Username>"
              "<Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
              "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">Zj8ErHX76M/E2B7rnVII9E+GANs=</Password>"
              "<Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
              "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</Nonce>"
              "<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
              "oasis-200401-wss-wssecurity-utility-1.0.xsd\">2024-03-01T12:00:00Z</Created>"
              "</UsernameToken></Security>");
}

TEST(Requests, DigestOverRawNonceCreatedAndPasswordBytes)
{
    Nonce nonce;
    nonce.fill(0xff);
    EXPECT_EQ(passwordDigest(nonce, "2001-09-09T01:46:40.5Z", "p\xc3\xa4sswörd"), "PnfAs63CWe9UYOnMW0nKC8qAcaw=");
}

TEST(Requests, NoncesDiffer)
{
    Nonce a, b;
    ASSERT_FALSE(randomNonce(a));
    ASSERT_FALSE(randomNonce(b));
    EXPECT_NE(a, b);
}

TEST(Base64, StandardAlphabetWithPadding)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64(in), out);
}

std::string env(const std::string& body, const std::string& prefix = "e")
{
    return "<" + prefix + ":Envelope xmlns:" + prefix + "=\"" + soapNs + "\"><" + prefix + ":Body>" + body + "</" +
           prefix + ":Body></" + prefix + ":Envelope>";
}

struct DecodeCase {
    std::string name, text;
    std::string error;   // empty: decoded
    std::string element; // local name of the answer
};

TEST(DecodeEnvelope, Table)
{
    const std::string fault =
        "<e:Fault><e:Code><e:Value>e:Sender</e:Value><e:Subcode><e:Value>ter:NotAuthorized</e:Value><e:Subcode>"
        "<e:Value>x:Deeper</e:Value></e:Subcode></e:Subcode></e:Code><e:Reason><e:Text xml:lang=\"en\">no"
        "</e:Text></e:Reason></e:Fault>";
    const DecodeCase cases[] = {
        {"prefixed answer", env("<d:R xmlns:d=\"urn:x\"/>"), "", "R"},
        {"default namespaces", "<Envelope xmlns=\"" + soapNs + "\"><Header/><Body><R xmlns=\"urn:x\"/></Body></Envelope>",
         "", "R"},
        {"comments and white space around the answer", env("\n <!-- c -->\n<R/>\n"), "", "R"},
        {"header with extras", "<s:Envelope xmlns:s=\"" + soapNs + "\"><s:Header><a:Action xmlns:a=\"urn:a\">x"
                               "</a:Action></s:Header><s:Body><R/></s:Body></s:Envelope>", "", "R"},
        {"fault with nested subcodes", env(fault), "e:Sender > ter:NotAuthorized > x:Deeper", ""},
        {"fault with a code only",
         env("<e:Fault><e:Code><e:Value>e:Receiver</e:Value></e:Code><e:Reason><e:Text>r</e:Text></e:Reason></e:Fault>"),
         "e:Receiver", ""},
        {"fault without code", env("<e:Fault/>"), "SOAP fault without a code", ""},
        {"two elements", env("<A/><B/>"), "Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant", ""},
        {"fault and another element", env(fault + "<B/>"),
         "Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant", ""},
        {"empty body", env(""), "SOAP body is empty", ""},
        {"no body", "<e:Envelope xmlns:e=\"" + soapNs + "\"/>", "SOAP envelope without a Body", ""},
        {"SOAP 1.1 envelope",
         "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><R/></e:Body></e:Envelope>",
         "answer is not a SOAP 1.2 envelope", ""},
        {"Body in another namespace", "<e:Envelope xmlns:e=\"" + soapNs + "\"><Body><R/></Body></e:Envelope>",
         "SOAP envelope without a Body", ""},
        {"document type declaration", "<!DOCTYPE e:Envelope>" + env("<R/>"), "xml: document type declaration not allowed", ""},
        {"internal subset", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]>" + env("<R>&a;</R>"),
         "xml: document type declaration not allowed", ""},
        {"external subset", "<!DOCTYPE x SYSTEM \"http://127.0.0.1:9/x.dtd\">" + env("<R/>"),
         "xml: document type declaration not allowed", ""},
        {"undeclared entity", env("<R>&lol;</R>"), "xml: Entity 'lol' not defined (line 1)", ""},
        {"not XML", "HTTP/1.1 200 OK", "xml: Start tag expected, '<' not found (line 1)", ""},
        {"empty", "", "xml: Document is empty (line 1)", ""},
    };
    for (const DecodeCase& c : cases) {
        SoapAnswer answer;
        const Error err = decodeEnvelope(c.text, answer);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << c.name << ": " << err.message();
            ASSERT_NE(answer.element, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.element->name)), c.element) << c.name;
        } else {
            ASSERT_TRUE(err) << c.name;
            EXPECT_EQ(err.message(), c.error) << c.name;
        }
    }
}

TEST(DecodeEnvelope, BillionLaughsFailsWithoutExpanding)
{
    SoapAnswer answer;
    const Error err = decodeEnvelope(testing::billionLaughsDoctype() + env("<R>&lol9;</R>"), answer);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "xml: document type declaration not allowed");
}

TEST(DecodeEnvelope, WritesNothingToStandardError)
{
    // An answer in an encoding whose bytes do not convert: libxml2 reports it through its generic handler.
    const std::string answer = "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>" + env("<R>\xff\xff\xff\xff</R>");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(2);
    ::dup2(fds[1], 2);
    SoapAnswer out;
    const Error err = decodeEnvelope(answer, out);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_TRUE(err);
    EXPECT_EQ(n, 0) << std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

TEST(Duration, Iso8601Forms)
{
    for (const char* ok : {"PT60S", "PT0S", "P1Y2M3DT4H5M6.5S", "-PT1S", "P1D", "PT0.000001S", "P0Y", "PT1H",
                           "P10Y", "PT5M", "P1M", "P1YT1S",
                           // The literal form leaves every count optional.
                           "P", "PT", "-P"})
        EXPECT_TRUE(isDuration(ok)) << ok;
    for (const char* bad : {"", "PT60", "60", "60s", "pt60s", "P1.5D", "PT1.S", "PT.5S", "P1M1Y", "PT1S1M",
                            "P-1D", " PT1S", "PT1S ", "PT1H1H", "--P1D", "P1H", "PT1D", "PT1.5M", "+PT1S", "T1S",
                            "P1DT1", "PT1S\n"})
        EXPECT_FALSE(isDuration(bad)) << bad;
}

// An answer element from text, for the decoders.
struct Parsed {
    SoapAnswer answer;
    explicit Parsed(const std::string& body)
    {
        const Error err = decodeEnvelope(env(body), answer);
        EXPECT_FALSE(err) << err.message();
    }
};

const std::string declarations = " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
                                 "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
                                 "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";

TEST(Decoders, SystemDateAndTime)
{
    Parsed p("<tds:R" + declarations + "><tds:SystemDateAndTime><tt:TimeZone><tt:TZ>CST-8</tt:TZ></tt:TimeZone>"
             "<tt:UTCDateTime><tt:Time><tt:Hour>1</tt:Hour><tt:Minute>2</tt:Minute><tt:Second>3</tt:Second></tt:Time>"
             "<tt:Date><tt:Year>2024</tt:Year><tt:Month>5</tt:Month><tt:Day>6</tt:Day></tt:Date></tt:UTCDateTime>"
             "<tt:LocalDateTime><tt:Time><tt:Hour> 9 </tt:Hour></tt:Time></tt:LocalDateTime>"
             "</tds:SystemDateAndTime></tds:R>");
    SystemDateAndTime t;
    ASSERT_FALSE(decodeSystemDateAndTime(p.answer.element, t));
    EXPECT_EQ(t.tz, "CST-8");
    ASSERT_TRUE(t.utc);
    EXPECT_EQ(std::vector<int64_t>({t.utc->year, t.utc->month, t.utc->day, t.utc->hour, t.utc->minute, t.utc->second}),
              std::vector<int64_t>({2024, 5, 6, 1, 2, 3}));
    ASSERT_TRUE(t.local);
    EXPECT_EQ(t.local->hour, 9);
    EXPECT_EQ(t.local->year, 0);

    Parsed bad("<tds:R" + declarations + "><tds:SystemDateAndTime><tt:UTCDateTime><tt:Date><tt:Year>20x4</tt:Year>"
               "</tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:R>");
    EXPECT_TRUE(decodeSystemDateAndTime(bad.answer.element, t));
    Parsed none("<tds:R" + declarations + "/>");
    EXPECT_TRUE(decodeSystemDateAndTime(none.answer.element, t));
}

TEST(Decoders, CapabilitiesByNamespaceNotPrefix)
{
    Parsed p("<a:R xmlns:a=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:b=\"http://www.onvif.org/ver10/schema\">"
             "<a:Capabilities><b:Device/><b:Media><b:XAddr>http://x/m</b:XAddr></b:Media></a:Capabilities></a:R>");
    Capabilities caps;
    ASSERT_FALSE(decodeCapabilities(p.answer.element, caps));
    EXPECT_TRUE(caps.hasDevice);
    EXPECT_TRUE(caps.hasMedia);
    EXPECT_EQ(caps.mediaXAddr, "http://x/m");

    // The same names in another namespace are not the sections.
    Parsed other("<a:R xmlns:a=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:b=\"urn:vendor\">"
                 "<a:Capabilities><b:Device/><b:Media><b:XAddr>http://x/m</b:XAddr></b:Media></a:Capabilities></a:R>");
    ASSERT_FALSE(decodeCapabilities(other.answer.element, caps));
    EXPECT_FALSE(caps.hasDevice);
    EXPECT_FALSE(caps.hasMedia);
}

TEST(Decoders, DeviceInformationPrintsItsFieldsInOrder)
{
    Parsed p("<tds:R" + declarations + "><tds:HardwareId>h</tds:HardwareId><tds:Model>m</tds:Model>"
             "<tds:Manufacturer>ma</tds:Manufacturer><tds:SerialNumber>s</tds:SerialNumber>"
             "<tds:FirmwareVersion>f</tds:FirmwareVersion></tds:R>");
    DeviceInfo info;
    ASSERT_FALSE(decodeDeviceInformation(p.answer.element, info));
    EXPECT_EQ(kl::sprintf("%+v", info), "{Manufacturer:ma Model:m FirmwareVersion:f SerialNumber:s HardwareID:h}");
}

TEST(Decoders, ProfilesCheckTheirDurations)
{
    const auto profiles = [](const std::string& timeout) {
        return "<trt:R" + declarations + "><trt:Profiles token=\"a\"><tt:Name>one</tt:Name></trt:Profiles>"
               "<trt:Profiles token=\"b\"><tt:Name>two</tt:Name><tt:MetadataConfiguration><tt:SessionTimeout>" +
               timeout + "</tt:SessionTimeout></tt:MetadataConfiguration></trt:Profiles></trt:R>";
    };
    std::vector<Profile> out;
    Parsed good(profiles("PT10S"));
    ASSERT_FALSE(decodeProfiles(good.answer.element, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].token, "a");
    EXPECT_EQ(out[0].name, "one");
    EXPECT_EQ(out[1].token, "b");
    Parsed bad(profiles("10 seconds"));
    const Error err = decodeProfiles(bad.answer.element, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid format");
}

TEST(Decoders, ProfilesFrameRateLimit)
{
    struct Case {
        std::string encoder; // the VideoEncoderConfiguration element, or none
        int limit;
    };
    const auto withLimit = [](const std::string& text) {
        return "<tt:VideoEncoderConfiguration><tt:RateControl><tt:FrameRateLimit>" + text +
               "</tt:FrameRateLimit></tt:RateControl></tt:VideoEncoderConfiguration>";
    };
    const Case cases[] = {
        {withLimit("25"), 25},
        {withLimit(" 30\n"), 30},
        {withLimit("12.5"), 0},
        {withLimit("0"), 0},
        {withLimit("-5"), 0},
        {withLimit("abc"), 0},
        {withLimit("99999999999"), 0},
        {"<tt:VideoEncoderConfiguration><tt:RateControl/></tt:VideoEncoderConfiguration>", 0},
        {"", 0},
        // Elsewhere than in RateControl it is not the encoder's limit.
        {"<tt:VideoEncoderConfiguration><tt:FrameRateLimit>25</tt:FrameRateLimit></tt:VideoEncoderConfiguration>", 0},
    };
    for (const Case& c : cases) {
        Parsed p("<trt:R" + declarations + "><trt:Profiles token=\"a\"><tt:Name>one</tt:Name>" + c.encoder +
                 "</trt:Profiles></trt:R>");
        std::vector<Profile> out;
        ASSERT_FALSE(decodeProfiles(p.answer.element, out)) << c.encoder;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].frameRateLimit, c.limit) << c.encoder;
    }
}

TEST(Decoders, ProfilesEncodingAndResolution)
{
    struct Case {
        std::string encoder; // the VideoEncoderConfiguration element's content
        std::string encoding;
        int width, height;
    };
    const auto resolution = [](const std::string& w, const std::string& h) {
        return "<tt:Resolution><tt:Width>" + w + "</tt:Width><tt:Height>" + h + "</tt:Height></tt:Resolution>";
    };
    const Case cases[] = {
        {"<tt:Encoding>H264</tt:Encoding>" + resolution("1280", "720"), "H264", 1280, 720},
        {"<tt:Encoding>H265</tt:Encoding>" + resolution(" 3840\n", "2160"), "H265", 3840, 2160},
        {resolution("640", "480"), "", 640, 480},
        {"<tt:Encoding>JPEG</tt:Encoding>", "JPEG", 0, 0},
        {resolution("-640", "480"), "", 0, 480},
        {resolution("640.5", "99999999999"), "", 0, 0},
        {"<tt:Resolution><tt:Width>640</tt:Width></tt:Resolution>", "", 640, 0},
        // Outside the encoder's Resolution it is no size of the stream.
        {"<tt:Width>640</tt:Width><tt:Height>480</tt:Height>", "", 0, 0},
    };
    for (const Case& c : cases) {
        Parsed p("<trt:R" + declarations + "><trt:Profiles token=\"a\"><tt:Name>one</tt:Name>"
                 "<tt:VideoEncoderConfiguration>" + c.encoder + "</tt:VideoEncoderConfiguration></trt:Profiles>"
                 "<trt:Profiles token=\"audio\"><tt:Name>two</tt:Name></trt:Profiles></trt:R>");
        std::vector<Profile> out;
        ASSERT_FALSE(decodeProfiles(p.answer.element, out)) << c.encoder;
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].encoding, c.encoding) << c.encoder;
        EXPECT_EQ(out[0].width, c.width) << c.encoder;
        EXPECT_EQ(out[0].height, c.height) << c.encoder;
        EXPECT_EQ(out[0].hasResolution(), c.width > 0 && c.height > 0) << c.encoder;
        EXPECT_FALSE(out[1].hasResolution());
        EXPECT_EQ(out[1].encoding, "");
    }
}

TEST(Decoders, StreamUri)
{
    std::string uri;
    Parsed p("<trt:R" + declarations + "><trt:MediaUri><tt:Uri>rtsp://h/a?b=1&amp;c=2</tt:Uri>"
             "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:R>");
    ASSERT_FALSE(decodeStreamUri(p.answer.element, uri));
    EXPECT_EQ(uri, "rtsp://h/a?b=1&c=2");
    Parsed cdata("<trt:R" + declarations + "><trt:MediaUri><tt:Uri><![CDATA[rtsp://h/x]]></tt:Uri></trt:MediaUri></trt:R>");
    ASSERT_FALSE(decodeStreamUri(cdata.answer.element, uri));
    EXPECT_EQ(uri, "rtsp://h/x");
    Parsed bad("<trt:R" + declarations + "><trt:MediaUri><tt:Uri>rtsp://h/</tt:Uri><tt:Timeout>60</tt:Timeout>"
               "</trt:MediaUri></trt:R>");
    const Error err = decodeStreamUri(bad.answer.element, uri);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid format");
    Parsed none("<trt:R" + declarations + "/>");
    EXPECT_TRUE(decodeStreamUri(none.answer.element, uri));
}

} // namespace
} // namespace kl::onvif
