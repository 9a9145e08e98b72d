#include "http.h"

#include "onvif.h"
#include "soap.h"
#include "uri.h"

#include <curl/curl.h>

#include <mutex>
#include <set>
#include <string_view>

namespace kl::onvif {

namespace {

struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Whether the warning about a camera that takes Basic alone is due for `url`:
// once for each address while the program runs, not at every check.
bool firstBasicWarning(const std::string& url)
{
    static std::mutex lock;
    static std::set<std::string> warned; // guarded by lock
    std::lock_guard guard(lock);
    return warned.insert(url).second;
}

// What the write callback collects, and why it stopped.
struct Sink {
    std::string* body;
    bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->body->size() + n > maxAnswerSize) {
        sink->tooLarge = true;
        return 0; // makes curl fail the transfer
    }
    sink->body->append(data, n);
    return n;
}

// Each response's head begins with its status line: a 401 that curl answers
// with credentials leaves no part of its body in the answer.
size_t restartAtStatus(char* data, size_t size, size_t count, void* user)
{
    const size_t n = size * count;
    if (std::string_view(data, n).starts_with("HTTP/"))
        static_cast<Sink*>(user)->body->clear();
    return n;
}

// Asks curl to end the transfer once the context has ended.
int abortWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const Context*>(user)->done() ? 1 : 0;
}

// The kind of a transfer failure, as its cause.
Error failureKind(CURLcode rc)
{
    switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
        return errCanceled();
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return errCameraAddress();
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return errCameraUnreachable();
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
        return errCameraNotOnvif();
    default:
        return {};
    }
}

Error curlInit()
{
    static CURLcode rc = CURLE_FAILED_INIT;
    static std::once_flag once;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return rc == CURLE_OK ? Error() : Error(std::string("curl init failed: ") + curl_easy_strerror(rc));
}

} // namespace

struct HttpClient::Handle {
    EasyHandle curl;
};

HttpClient::HttpClient(std::chrono::milliseconds limit, bool reuse, Context cancel)
    : limit_(limit), reuse_(reuse), cancel_(std::move(cancel))
{
}

HttpClient::~HttpClient() = default;

void HttpClient::setLogin(std::string user, std::string password)
{
    user_ = std::move(user);
    password_ = std::move(password);
}

Error HttpClient::post(const std::string& url, const std::string& envelope, HttpAnswer& out)
{
    if (Error err = curlInit())
        return err;
    // One handle for all the requests of a check: it keeps the camera's
    // Digest nonce, so that later requests carry their credentials at once
    // instead of being challenged each. Every option is set anew below.
    if (!handle_) {
        handle_ = std::make_unique<Handle>();
        handle_->curl.reset(curl_easy_init());
    }
    CURL* curl = handle_->curl.get();
    if (!curl)
        return Error("curl init failed");

    curl_slist* list = nullptr;
    for (const char* h : {"Content-Type: application/soap+xml; charset=utf-8", "Expect:"}) {
        curl_slist* next = curl_slist_append(list, h);
        if (!next) {
            curl_slist_free_all(list);
            return Error("curl: out of memory");
        }
        list = next;
    }
    const HeaderList headers(list);

    out = {};
    Sink sink{&out.body};
    char errorText[CURL_ERROR_SIZE] = "";
    const long limitMs = static_cast<long>(limit_.count());
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, envelope.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, collect);
    set(CURLOPT_WRITEDATA, &sink);
    set(CURLOPT_HEADERFUNCTION, restartAtStatus);
    set(CURLOPT_HEADERDATA, &sink);
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_TIMEOUT_MS, limitMs);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswerSize));
    // The camera is reached directly, whatever proxy the environment names.
    set(CURLOPT_PROXY, "");
    if (!reuse_)
        set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_XFERINFOFUNCTION, abortWhenDone);
    set(CURLOPT_XFERINFODATA, &cancel_);
    set(CURLOPT_NOPROGRESS, 0L);
    // Several schemes: curl sends the first request without credentials and
    // answers a 401 with the safest scheme its challenge offers.
    const unsigned long schemes = scheme_ == HttpLogin::Digest  ? CURLAUTH_DIGEST
                                  : scheme_ == HttpLogin::Basic ? CURLAUTH_BASIC
                                                                : CURLAUTH_DIGEST | CURLAUTH_BASIC;
    if (!user_.empty()) {
        set(CURLOPT_HTTPAUTH, schemes);
        set(CURLOPT_USERNAME, user_.c_str());
        set(CURLOPT_PASSWORD, password_.c_str());
    }
    if (!ok)
        return Error("curl: cannot set the request's options");

    const CURLcode rc = curl_easy_perform(curl);
    // The handle outlives this call's buffers.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    // The URL may carry user information from the camera's own answer.
    const std::string shown = maskPassword(url);
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return Error("post " + shown + ": answer larger than 4 MiB");
    if (rc != CURLE_OK)
        return Error("post " + shown + ": " + (errorText[0] ? std::string(errorText) : curl_easy_strerror(rc)),
                     failureKind(rc));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    long offered = 0;
    if (!user_.empty())
        curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered);
    const unsigned long usable = static_cast<unsigned long>(offered) & schemes;
    out.login = (usable & CURLAUTH_DIGEST) ? HttpLogin::Digest
                : (usable & CURLAUTH_BASIC) ? HttpLogin::Basic
                                            : HttpLogin::None;
    if (scheme_ == HttpLogin::None && out.login != HttpLogin::None) {
        scheme_ = out.login;
        if (scheme_ == HttpLogin::Basic && !url.starts_with("https://") && firstBasicWarning(url))
            log_onvif.warningf("the camera at %s offers only HTTP Basic authentication: the password goes to it "
                               "unprotected, readable by anyone on the network; turn on Digest authentication "
                               "in the camera's settings if it has it",
                               shown);
    }
    return {};
}

} // namespace kl::onvif
