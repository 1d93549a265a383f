#pragma once
// Blocking HTTP(S) requests over libcurl: only http and https (or https alone; redirects
// included), a time-out for the whole request, a connect time-out, an abort when the transfer
// stalls, and a cap on the body size.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorneth::platform {

enum class Schemes { http_and_https, https_only };

// The transfer is aborted when it moves fewer than `bytes_per_second` for `period`.
struct LowSpeedLimit {
    long bytes_per_second = 0;
    std::chrono::seconds period{0};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // For the whole request; zero means none.
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds connect_timeout{30000};
    std::optional<LowSpeedLimit> low_speed;
    std::size_t max_body_bytes = 64u << 20;
    Schemes schemes = Schemes::http_and_https;
    // Certificate authorities trusted instead of the system's (a PEM file); for tests.
    std::optional<std::string> ca_file;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase; empty over HTTP/2
    std::string body;
};

// The body passed `max_body_bytes`.
class BodyTooLarge : public Error {
public:
    using Error::Error;
};

// Performs the request. Throws Error on a transport failure, a time-out, a refused scheme, or
// BodyTooLarge; a status of 400..599 is returned, not thrown (see `require_success`).
HttpResponse http_request(const HttpRequest& request);

// Throws Error("HTTP status N") for a status from 400 to 599.
const HttpResponse& require_success(const HttpResponse& response);

// GET with the default headers; throws on statuses 400..599 as well.
std::string http_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes = 64u << 20);

}  // namespace vorneth::platform
