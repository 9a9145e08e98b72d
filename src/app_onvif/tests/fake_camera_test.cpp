// The fake camera's own checks: it must notice requests of another form.
#include "app_onvif/http.h"
#include "app_onvif/soap.h"
#include "app_onvif/testing/fake_camera.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::FakeCamera;
using testing::FakeCameraConfig;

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

} // namespace
} // namespace kl
