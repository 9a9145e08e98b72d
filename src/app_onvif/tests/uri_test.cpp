#include "app_onvif/uri.h"

#include <gtest/gtest.h>

namespace kl::onvif {
namespace {

TEST(UserInfoEscaping, EveryByte)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // Letters, digits, "-_.~" and "$&+,;=" stay; every other byte becomes %XX in upper case.
    const std::string expected =
        "%00%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F"
        "%20%21%22%23$%25&%27%28%29%2A+,-.%2F0123456789%3A;%3C=%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%"
        "5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%80%81%82%83%84%85%86%87%88%89%8A%8B%8C%8D%8E%8F"
        "%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F%A0%A1%A2%A3%A4%A5%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF"
        "%B0%B1%B2%B3%B4%B5%B6%B7%B8%B9%BA%BB%BC%BD%BE%BF%C0%C1%C2%C3%C4%C5%C6%C7%C8%C9%CA%CB%CC%CD%CE%CF"
        "%D0%D1%D2%D3%D4%D5%D6%D7%D8%D9%DA%DB%DC%DD%DE%DF%E0%E1%E2%E3%E4%E5%E6%E7%E8%E9%EA%EB%EC%ED%EE%EF"
        "%F0%F1%F2%F3%F4%F5%F6%F7%F8%F9%FA%FB%FC%FD%FE%FF";
    EXPECT_EQ(escapeUserInfo(all), expected);
}

TEST(UserInfoEscaping, Words)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"admin", "admin"},
        {"p@ss:word", "p%40ss%3Aword"},
        {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
        {"пароль", "%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C"},
        {"$&+,;=-_.~", "$&+,;=-_.~"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(escapeUserInfo(in), out) << in;
}

TEST(PercentEncoding, OnlyUnreservedBytesAndTheKeptOnesStay)
{
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "", ""},
        {"-_.~AZaz09", "", "-_.~AZaz09"},
        {"a b%", "", "a%20b%25"},
        {"$&+,;=", "", "%24%26%2B%2C%3B%3D"},
        {"$&+,;=", "$;", "$%26%2B%2C;%3D"},
        {"/ж/", "/", "/%D0%B6/"},
        {std::string("\0\x7F\xFF", 3), "", "%00%7F%FF"},
    };
    for (const auto& [text, keep, expected] : cases)
        EXPECT_EQ(percentEncode(text, keep), expected) << text << " keeping " << keep;
}

struct WriteCase {
    std::string uri, user, password, expected;
};

TEST(StreamUriWithCredentials, Table)
{
    const WriteCase cases[] = {
        {"rtsp://h/p", "u", "p", "rtsp://u:p@h/p"},
        {"rtsp://h", "u", "", "rtsp://u:@h"},
        {"rtsp://h", "", "", "rtsp://:@h"},
        {"rtsp://h", "", "p@:", "rtsp://:p%40%3A@h"},
        {"rtsp://h", "us er", "p@:/%", "rtsp://us%20er:p%40%3A%2F%25@h"},
        {"RTSP://H:554/a?b#c", "u", "p", "rtsp://u:p@H:554/a?b#c"},
        {"rtsp://[fe80::1]:554/x", "u", "p", "rtsp://u:p@[fe80::1]:554/x"},
        {"rtsp://[v7.abc]/x", "u", "p", "rtsp://u:p@[v7.abc]/x"},
        {"rtsp://h:/x", "u", "p", "rtsp://u:p@h:/x"},
        {"rtsp://h//x", "u", "p", "rtsp://u:p@h//x"},
        {"rtsp://h?q=%20", "u", "p", "rtsp://u:p@h?q=%20"},
        {"rtsp://h#", "u", "p", "rtsp://u:p@h#"},
        {"rtsp://h/%7e%2F", "u", "p", "rtsp://u:p@h/%7e%2F"},
        // Its own non-empty user name: kept, re-written by the same escaping.
        {"rtsp://own@h/", "u", "p", "rtsp://own@h/"},
        {"rtsp://own:pw@h/", "u", "p", "rtsp://own:pw@h/"},
        {"rtsp://own:@h/", "u", "p", "rtsp://own:@h/"},
        {"rtsp://o%77n:p%3a%41@h/", "u", "p", "rtsp://own:p%3AA@h/"},
        {"rtsp://o!n:a:b@h", "u", "p", "rtsp://o%21n:a%3Ab@h"},
        // An empty user name is no user name.
        {"rtsp://:pw@h/", "u", "p", "rtsp://u:p@h/"},
        {"rtsp://@h/", "u", "p", "rtsp://u:p@h/"},
        // Without an authority the credentials still need one.
        {"rtsp:path", "u", "p", "rtsp://u:p@/path"},
        {"", "u", "p", "//u:p@"},
        {"/rel?q", "u", "p", "//u:p@/rel?q"},
        {"rel/x", "u", "p", "//u:p@/rel/x"},
        // An empty authority.
        {"http://", "u", "p", "http://u:p@"},
        {"file:///x", "u", "p", "file://u:p@/x"},
        {"rtsp://?q", "u", "p", "rtsp://u:p@?q"},
    };
    for (const WriteCase& c : cases) {
        ParsedUri uri;
        ASSERT_FALSE(parseUri(c.uri, uri)) << c.uri;
        EXPECT_EQ(withCredentials(uri, c.user, c.password), c.expected) << c.uri;
    }
}

TEST(UriParse, SyntaxErrorsNameThePositionNotTheText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"rtsp://h/a b", "invalid URI syntax at byte 10"},
        {"rtsp://u:p%zz@h", "invalid URI syntax at byte 11"},
        {"rtsp://[::1/x", "invalid URI syntax at byte 11"},
        {"rtsp://h/\x01", "invalid URI syntax at byte 9"},
    };
    for (const auto& [text, message] : cases) {
        ParsedUri uri;
        const Error err = parseUri(text, uri);
        ASSERT_TRUE(err) << text;
        EXPECT_EQ(err.message(), message) << text;
    }
}

TEST(MediaServiceUrl, HostAndPortReplacedTogether)
{
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"http://192.168.1.99:8899/onvif/Media", "127.0.0.1:8080", "http://127.0.0.1:8080/onvif/Media"},
        {"http://192.168.1.99:8899/onvif/Media", "cam.local", "http://cam.local/onvif/Media"},
        {"http://192.168.1.99/onvif/Media", "127.0.0.1:81", "http://127.0.0.1:81/onvif/Media"},
        {"https://cam/onvif/media?x=1#f", "h:1", "https://h:1/onvif/media?x=1#f"},
        {"http://[fe80::1]:80/m", "[::1]:81", "http://[::1]:81/m"},
        {"http://u:p@cam:80/m", "h", "http://u:p@h/m"},
        {"http://cam", "h", "http://h"},
        {"/onvif/Media", "h", "//h/onvif/Media"},
        {"http://", "h:1", "http://h:1"},
        {"http:///onvif/Media", "h:1", "http://h:1/onvif/Media"},
        {"http://1.2.3.4/m", "h", "http://h/m"},
    };
    for (const auto& [xaddr, camIP, expected] : cases) {
        std::string url;
        ASSERT_FALSE(mediaServiceUrl(xaddr, camIP, url)) << xaddr;
        EXPECT_EQ(url, expected) << xaddr;
    }
    std::string url = "unchanged";
    const Error err = mediaServiceUrl("http://cam/a b", "h", url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "media service address is not a valid URI: invalid URI syntax at byte 12");
    EXPECT_EQ(url, "unchanged");
}

TEST(AuthorityOf, HostAndPortOfAnHttpUrl)
{
    struct Case {
        std::string url;
        bool usable;
        std::string authority;
    };
    const Case cases[] = {
        {"http://192.168.1.64/onvif/device_service", true, "192.168.1.64"},
        {"http://192.168.1.64:80/onvif/device_service", true, "192.168.1.64"},
        {"http://cam.local:8899/onvif/device_service", true, "cam.local:8899"},
        {"http://h", true, "h"},
        {"http://h:/x", true, "h"},
        {"http://h:0080/", true, "h"},
        {"http://h:08000/", true, "h:8000"},
        {"http://h:1/", true, "h:1"},
        {"http://h:65535/", true, "h:65535"},
        {"http://[fe80::1]/x", true, "[fe80::1]"},
        {"http://[2001:db8::5]:8080/x", true, "[2001:db8::5]:8080"},
        {"http://[v7.abc]:81/x", true, "[v7.abc]:81"},
        {"HTTP://Cam.Local/x", true, "Cam.Local"},
        {"http://u:p@h:81/x?q#f", true, "h:81"},
        {"http://" + std::string(249, 'h') + ".cam/", true, std::string(249, 'h') + ".cam"},
        {"http://" + std::string(250, 'h') + ".cam/", false, ""},
        {"http://h:0/", false, ""},
        {"http://h:65536/", false, ""},
        {"http://h:000080/", false, ""},
        {"https://h/", false, ""},
        {"httpx://h/", false, ""},
        {"rtsp://h/", false, ""},
        {"http:h/x", false, ""},
        {"http:/h/x", false, ""},
        {"http:///x", false, ""},
        {"//h/x", false, ""},
        {"camera", false, ""},
        {"", false, ""},
        {"http://[::1/x", false, ""},
        {"http://h/a b", false, ""},
    };
    for (const Case& c : cases) {
        std::string authority = "unchanged";
        const Error err = authorityOf(c.url, authority);
        EXPECT_EQ(!err, c.usable) << c.url;
        EXPECT_EQ(authority, c.usable ? c.authority : "unchanged") << c.url;
        if (err || !c.usable)
            continue;
        // The inverse of mediaServiceUrl: the authority put back names the same one.
        std::string url, again;
        ASSERT_FALSE(mediaServiceUrl(c.url, authority, url)) << c.url;
        ASSERT_FALSE(authorityOf(url, again)) << url;
        EXPECT_EQ(again, authority) << url;
    }
}

TEST(PasswordMask, OnlyThePasswordOfTheUserInformation)
{
    const std::pair<std::string, std::string> cases[] = {
        {"rtsp://u:p@h/x", "rtsp://u:***@h/x"},
        {"rtsp://u@h/x", "rtsp://u@h/x"},
        {"rtsp://h/x", "rtsp://h/x"},
        {"rtsp://:p@h", "rtsp://:***@h"},
        {"rtsp://u:@h", "rtsp://u:***@h"},
        {"rtsp://u:p:q@h", "rtsp://u:***@h"},
        {"rtsp://u:p@h/a@b", "rtsp://u:***@h/a@b"},
        {"rtsp://h/a:b@c", "rtsp://h/a:b@c"},
        {"http://a:b@h?x=c:d@e", "http://a:***@h?x=c:d@e"},
        {"rtsp://u:p w@h/x y", "rtsp://u:***@h/x y"},
        {"rtsp://u:p@x@h", "rtsp://u:***@h"},
        {"not a uri", "not a uri"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(maskPassword(in), out) << in;
}

} // namespace
} // namespace kl::onvif
