#pragma once

// The HTTP exchange of one SOAP request, on libcurl.

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <memory>
#include <string>

namespace kl::onvif {

// The HTTP authentication an exchange answered the camera's challenge with.
enum class HttpLogin { None, Digest, Basic };

struct HttpAnswer {
    long status = 0;
    std::string body;
    // Not None with a status of 401: the camera refused the credentials sent
    // with that scheme.
    HttpLogin login = HttpLogin::None;
};

// Sends the requests of one check. With `reuse`, a connection that the camera
// keeps open serves the following requests too. Called on one thread at a time.
class HttpClient {
public:
    // A request ends early, failing with errCanceled() as its cause, once
    // `cancel` ends (seen within about a second).
    HttpClient(std::chrono::milliseconds limit, bool reuse, Context cancel = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // With a user name, a 401 whose challenge offers Digest is answered with
    // Digest, one that offers only Basic with Basic (and a warning, once);
    // later requests keep to the scheme the camera chose.
    void setLogin(std::string user, std::string password);

    // POSTs `envelope` to `url`; one time limit covers the whole exchange.
    // Fails on any transport failure, and for answers above 4 MiB; the
    // failure's kind (errCameraUnreachable, errCameraAddress …) is its cause.
    Error post(const std::string& url, const std::string& envelope, HttpAnswer& out);

private:
    struct Handle;
    std::chrono::milliseconds limit_;
    bool reuse_;
    Context cancel_;
    std::string user_, password_;
    HttpLogin scheme_ = HttpLogin::None; // the one the camera chose, once it did
    std::unique_ptr<Handle> handle_;
};

} // namespace kl::onvif
