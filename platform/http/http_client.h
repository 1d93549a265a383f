#pragma once
// Blocking HTTP(S) requests over libcurl: only http and https (redirects included), a time-out
// for the whole request and a cap on the body size.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vorneth::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30000};
    std::size_t max_body_bytes = 64u << 20;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Performs the request. Throws Error on a transport failure, a time-out, a refused scheme or an
// oversized body; a status of 400..599 is returned, not thrown (see `require_success`).
HttpResponse http_request(const HttpRequest& request);

// Throws Error("HTTP status N") for a status from 400 to 599.
const HttpResponse& require_success(const HttpResponse& response);

// GET with the default headers; throws on statuses 400..599 as well.
std::string http_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes = 64u << 20);

}  // namespace vorneth::platform
