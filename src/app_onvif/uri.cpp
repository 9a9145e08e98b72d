#include "uri.h"

#include <uriparser/Uri.h>

#include <charconv>
#include <system_error>

namespace kl::onvif {

// The text and what uriparser made of it; its ranges point into `text`.
struct ParsedUri::State {
    std::string text;
    UriUriA uri{};
    bool parsed = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State()
    {
        if (parsed)
            uriFreeUriMembersA(&uri);
    }

    // The position of a syntax error, or -1 on success.
    long parse(std::string_view input)
    {
        text.assign(input);
        const char* errorPos = nullptr;
        if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) != URI_SUCCESS)
            return errorPos ? errorPos - text.data() : 0;
        parsed = true;
        return -1;
    }
};

ParsedUri::ParsedUri() = default;
ParsedUri::~ParsedUri() = default;

namespace {

UriTextRangeA rangeOf(const std::string& s)
{
    return {s.data(), s.data() + s.size()};
}

std::string textOf(const UriTextRangeA& r)
{
    return r.first ? std::string(r.first, r.afterLast) : std::string();
}

bool isUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string lowered(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The host as it was received, an IP literal in brackets: uriparser would
// write an IP address from its binary form (IPv6 in full, with zeros).
std::string hostAsWritten(const UriUriA& uri)
{
    std::string host = textOf(uri.hostText);
    if (uri.hostData.ip6 || uri.hostData.ipFuture.first) {
        host.insert(host.begin(), '[');
        host.push_back(']');
    }
    return host;
}

// A view of a parsed URI for writing: changed parts point into buffers of its own.
class UriEdit {
public:
    UriEdit(const UriEdit&) = delete;
    UriEdit& operator=(const UriEdit&) = delete;
    explicit UriEdit(const UriUriA& parsed) : uri_(parsed)
    {
        if (uri_.hostText.first)
            host_ = hostAsWritten(uri_);
        uri_.hostData.ip4 = nullptr;
        uri_.hostData.ip6 = nullptr;
        uri_.hostData.ipFuture = {nullptr, nullptr};
        uri_.hostText = uri_.hostText.first ? rangeOf(host_) : UriTextRangeA{nullptr, nullptr};
    }

    void lowerScheme()
    {
        scheme_ = lowered(textOf(uri_.scheme));
        if (uri_.scheme.first)
            uri_.scheme = rangeOf(scheme_);
    }

    void setUserInfo(std::string userInfo)
    {
        userInfo_ = std::move(userInfo);
        uri_.userInfo = rangeOf(userInfo_);
        if (!uri_.hostText.first)
            uri_.hostText = rangeOf(host_); // an empty host, so that an authority is written
    }

    // Host and port together.
    void setAuthority(std::string_view authority)
    {
        host_ = authority;
        uri_.hostText = rangeOf(host_);
        uri_.portText = {nullptr, nullptr};
    }

    std::string text() const
    {
        int chars = 0;
        if (uriToStringCharsRequiredA(&uri_, &chars) != URI_SUCCESS)
            return {};
        std::string out(static_cast<size_t>(chars) + 1, '\0');
        int written = 0;
        if (uriToStringA(out.data(), &uri_, chars + 1, &written) != URI_SUCCESS || written < 1)
            return {};
        out.resize(static_cast<size_t>(written) - 1);
        return out;
    }

private:
    UriUriA uri_; // a shallow copy; its owner frees what uriparser allocated
    std::string host_, scheme_, userInfo_;
};

Error syntaxError(long pos)
{
    // The text itself stays out of the error: it may carry a password.
    return Error("invalid URI syntax at byte " + std::to_string(pos));
}

} // namespace

Error parseUri(std::string_view text, ParsedUri& out)
{
    auto state = std::make_unique<ParsedUri::State>();
    if (const long pos = state->parse(text); pos >= 0)
        return syntaxError(pos);
    out.state_ = std::move(state);
    return {};
}

std::string percentEncode(std::string_view text, std::string_view keep)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || keep.find(ch) != std::string_view::npos) {
            out += ch;
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string escapeUserInfo(std::string_view text)
{
    return percentEncode(text, "$&+,;=");
}

std::string percentDecode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string schemeOf(const ParsedUri& uri)
{
    return uri.state_ ? lowered(textOf(uri.state_->uri.scheme)) : std::string();
}

bool isStreamScheme(std::string_view scheme)
{
    return scheme == "rtsp" || scheme == "rtsps";
}

std::string withCredentials(const ParsedUri& uri, std::string_view user, std::string_view password)
{
    if (!uri.state_)
        return {};
    const UriUriA& parsed = uri.state_->uri;
    const std::string own = textOf(parsed.userInfo);
    const size_t colon = own.find(':');
    const std::string ownUser = percentDecode(std::string_view(own).substr(0, colon));
    std::string userInfo;
    if (!ownUser.empty()) {
        userInfo = escapeUserInfo(ownUser);
        if (colon != std::string::npos) {
            userInfo += ':';
            userInfo += escapeUserInfo(percentDecode(std::string_view(own).substr(colon + 1)));
        }
    } else {
        userInfo = escapeUserInfo(user) + ":" + escapeUserInfo(password);
    }
    UriEdit edit(parsed);
    edit.lowerScheme();
    edit.setUserInfo(std::move(userInfo));
    return edit.text();
}

Error mediaServiceUrl(std::string_view xaddr, std::string_view camIP, std::string& out)
{
    ParsedUri::State state;
    if (const long pos = state.parse(xaddr); pos >= 0)
        return Error("media service address is not a valid URI: " + syntaxError(pos).message());
    UriEdit edit(state.uri);
    edit.setAuthority(camIP);
    out = edit.text();
    return {};
}

Error authorityOf(std::string_view xaddr, std::string& out)
{
    ParsedUri::State state;
    if (state.parse(xaddr) >= 0)
        return Error("not a URL");
    const UriUriA& uri = state.uri;
    if (lowered(textOf(uri.scheme)) != "http")
        return Error("not an http:// URL");
    const std::string host = textOf(uri.hostText);
    if (host.empty())
        return Error("URL without a host");
    if (host.size() > maxHostBytes)
        return Error("URL with a host name too long");
    const std::string port = textOf(uri.portText);
    unsigned number = 80; // also for "http://host:/", whose port is empty
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
            return Error("URL with an invalid port");
    }
    std::string authority = hostAsWritten(uri);
    if (number != 80) {
        authority += ':';
        authority += std::to_string(number);
    }
    out = std::move(authority);
    return {};
}

std::string maskPassword(std::string_view uri)
{
    const size_t slashes = uri.find("//");
    if (slashes == std::string_view::npos)
        return std::string(uri);
    const size_t authorityStart = slashes + 2;
    size_t authorityEnd = uri.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos)
        authorityEnd = uri.size();
    const std::string_view authority = uri.substr(authorityStart, authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(uri);
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return std::string(uri);
    std::string out(uri.substr(0, authorityStart + colon + 1));
    out += "***";
    out += uri.substr(authorityStart + at);
    return out;
}

} // namespace kl::onvif
