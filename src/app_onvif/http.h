#pragma once

// The HTTP exchange of one SOAP request, on libcurl.

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <memory>
#include <string>

namespace kl::onvif {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// Sends the requests of one check. With `reuse`, a connection that the camera
// keeps open serves the following requests too.
class HttpClient {
public:
    // A request ends early, failing with errCanceled() as its cause, once
    // `cancel` ends (seen within about a second).
    HttpClient(std::chrono::milliseconds limit, bool reuse, Context cancel = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `envelope` to `url`; one time limit covers the whole exchange.
    // Fails on any transport failure, and for answers above 4 MiB; the
    // failure's kind (errCameraUnreachable, errCameraAddress …) is its cause.
    Error post(const std::string& url, const std::string& envelope, HttpAnswer& out);

private:
    struct Handle;
    std::chrono::milliseconds limit_;
    bool reuse_;
    Context cancel_;
    std::unique_ptr<Handle> handle_;
};

} // namespace kl::onvif
