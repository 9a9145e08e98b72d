// The fake camera's own checks: it must notice requests of another form.
#include "app_onvif/http.h"
#include "app_onvif/soap.h"
#include "app_onvif/testing/fake_camera.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::FakeCamera;
using testing::FakeCameraConfig;
using testing::HttpAuth;

struct FormCase {
    std::string name, body, violation;
};

TEST(FakeCameraForm, NoticesEachDeviation)
{
    const std::string soap = "http://www.w3.org/2003/05/soap-envelope";
    const std::string device = "http://www.onvif.org/ver10/device/wsdl";
    const std::string media = "http://www.onvif.org/ver10/media/wsdl";
    const auto wrap = [&](const std::string& header, const std::string& body) {
        return "<Envelope xmlns=\"" + soap + "\"><Header xmlns=\"" + soap + "\">" + header + "</Header><Body xmlns=\"" +
               soap + "\">" + body + "</Body></Envelope>";
    };
    const std::string gsdt = "<GetSystemDateAndTime xmlns=\"" + device + "\"></GetSystemDateAndTime>";
    const FormCase cases[] = {
        {"prefixes",
         "<s:Envelope xmlns:s=\"" + soap + "\"><s:Header/><s:Body>" + gsdt + "</s:Body></s:Envelope>",
         "the body does not begin with the Envelope element"},
        {"XML declaration", "<?xml version=\"1.0\"?>" + wrap("", gsdt),
         "the body does not begin with the Envelope element"},
        {"inherited namespace",
         "<Envelope xmlns=\"" + soap + "\"><Header></Header><Body xmlns=\"" + soap + "\">" + gsdt + "</Body></Envelope>",
         "Header: does not declare its namespace as default"},
        {"Header with text", wrap(" ", gsdt), "Header: not empty"},
        {"GetCapabilities with a Category",
         wrap("", "<GetCapabilities xmlns=\"" + device + "\"><Category xmlns=\"" + device +
                      "\">All</Category></GetCapabilities>"),
         "GetCapabilities: has content"},
        {"media request at the device service", wrap("", "<GetProfiles xmlns=\"" + media + "\"></GetProfiles>"),
         "GetProfiles: not a media service request at /onvif/Media"},
        {"Security with mustUnderstand",
         wrap("<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
              "mustUnderstand=\"1\"></Security>",
              "<GetCapabilities xmlns=\"" + device + "\"></GetCapabilities>"),
         "Security: attribute mustUnderstand"},
    };
    for (const FormCase& c : cases) {
        FakeCamera cam({});
        onvif::HttpClient http(10s, false);
        onvif::HttpAnswer answer;
        ASSERT_FALSE(http.post("http://" + cam.address() + "/onvif/device_service", c.body, answer)) << c.name;
        EXPECT_EQ(answer.status, 400) << c.name;
        const auto violations = cam.violations();
        EXPECT_NE(std::find_if(violations.begin(), violations.end(),
                               [&](const std::string& v) { return v.find(c.violation) != std::string::npos; }),
                  violations.end())
            << c.name;
    }
}

TEST(FakeCameraForm, TheClientsRequestsPass)
{
    FakeCamera cam({});
    onvif::HttpClient http(10s, true);
    onvif::HttpAnswer answer;
    ASSERT_FALSE(http.post("http://" + cam.address() + "/onvif/device_service",
                           onvif::envelope("", onvif::getSystemDateAndTimeRequest()), answer));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(cam.violations(), std::vector<std::string>{});
}

std::string md5Hex(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

// The camera's Digest check, written against RFC 7616 apart from its own code:
// each answer to a challenge that is wrong in one part is challenged again.
TEST(FakeCameraHttpAuth, DigestAnswersAreVerifiedPartByPart)
{
    FakeCameraConfig config;
    config.httpAuth = HttpAuth::Digest;
    FakeCamera cam(config);
    const std::string path = "/onvif/device_service";
    const std::string body = onvif::envelope("", onvif::getDeviceInformationRequest());
    httplib::Client client("127.0.0.1", cam.port());

    const auto challenge = [&](std::string& nonce, std::string& opaque) {
        const auto res = client.Post(path, body, "application/soap+xml; charset=utf-8");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 401);
        const std::string header = res->get_header_value("WWW-Authenticate");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(header, m, std::regex("nonce=\"([0-9a-f]+)\""))) << header;
        nonce = m[1];
        ASSERT_TRUE(std::regex_search(header, m, std::regex("opaque=\"([0-9a-f]+)\""))) << header;
        opaque = m[1];
        EXPECT_NE(header.find("Digest realm=\"fakecam\", qop=\"auth\""), std::string::npos) << header;
    };
    struct Part {
        std::string user = "admin", password = "secret", realm = "fakecam", uri = "/onvif/device_service", nc = "00000001";
        bool ownNonce = true;
    };
    const auto authorization = [](const Part& p, const std::string& nonce, const std::string& opaque) {
        const std::string ha1 = md5Hex(p.user + ":" + p.realm + ":" + p.password);
        const std::string ha2 = md5Hex("POST:" + p.uri);
        const std::string response = md5Hex(ha1 + ":" + nonce + ":" + p.nc + ":c0ffee:auth:" + ha2);
        return "Digest username=\"" + p.user + "\", realm=\"" + p.realm + "\", nonce=\"" + nonce + "\", uri=\"" +
               p.uri + "\", cnonce=\"c0ffee\", nc=" + p.nc + ", qop=auth, response=\"" + response + "\", opaque=\"" +
               opaque + "\", algorithm=MD5";
    };
    // Past HTTP, the body is checked for its WS-Security, which it lacks: 400.
    struct Case {
        std::string name;
        Part part;
        int status;
    };
    const Case cases[] = {
        {"right", {}, 400},
        {"wrong password", {.password = "secreT"}, 401},
        {"another user", {.user = "root"}, 401},
        {"another realm", {.realm = "cam"}, 401},
        {"for another path", {.uri = "/onvif/Media"}, 401},
        {"a nonce the camera never gave", {.ownNonce = false}, 401},
    };
    for (const Case& c : cases) {
        std::string nonce, opaque;
        challenge(nonce, opaque);
        const std::string header = authorization(c.part, c.part.ownNonce ? nonce : std::string(32, 'a'), opaque);
        const auto res = client.Post(path, {{"Authorization", header}}, body, "application/soap+xml; charset=utf-8");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status != 401) {
            // The same count again is a replay.
            const auto again = client.Post(path, {{"Authorization", header}}, body, "application/soap+xml; charset=utf-8");
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, 401) << "replayed";
        }
    }
    // Basic is no answer to a Digest camera; the time needs no answer at all.
    const auto basic = client.Post(path, {{"Authorization", "Basic YWRtaW46c2VjcmV0"}}, body,
                                   "application/soap+xml; charset=utf-8");
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->status, 401);
    const auto time = client.Post(path, onvif::envelope("", onvif::getSystemDateAndTimeRequest()),
                                  "application/soap+xml; charset=utf-8");
    ASSERT_TRUE(time);
    EXPECT_EQ(time->status, 200);
    EXPECT_EQ(cam.operations(), (std::vector<std::string>{"GetDeviceInformation", "GetSystemDateAndTime"}));
}

TEST(FakeCameraHttpAuth, BasicOnlyCameraOffersBasicAlone)
{
    FakeCameraConfig config;
    config.httpAuth = HttpAuth::Basic;
    FakeCamera cam(config);
    httplib::Client client("127.0.0.1", cam.port());
    const std::string body = onvif::envelope("", onvif::getDeviceInformationRequest());
    const auto refused = client.Post("/onvif/device_service", body, "application/soap+xml; charset=utf-8");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Basic realm=\"fakecam\"");
    for (const auto& [credentials, status] : {std::pair{"YWRtaW46c2VjcmV0", 400}, std::pair{"YWRtaW46c2VjcmVU", 401}}) {
        const auto res = client.Post("/onvif/device_service", {{"Authorization", std::string("Basic ") + credentials}},
                                     body, "application/soap+xml; charset=utf-8");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << credentials;
    }
}

} // namespace
} // namespace kl
