/*
 * Performs one blocking request per call on a fresh curl handle, so no connection or cookie is
 * shared between calls. While curl runs, read_header keeps the reason phrase and write_body
 * collects the body up to the limit. http_request then turns the outcome into a response or an
 * exception, and http_get adds the status check on top.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/error.h"

namespace vorneth::platform {

namespace {

// Threads that make their first request together wait here until the single initialisation is
// done.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What write_body needs from its request. The body is borrowed from the response, and overflow
// tells http_request why the transfer was aborted.
struct Sink {
    std::string* body;
    std::size_t limit;
    bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* sink = static_cast<Sink*>(raw);
    const std::size_t n = size * count;
    // Checked before appending, so the body does not grow past the limit. With a limit of 1024 and
    // 1000 bytes held, 24 more fit and 25 do not.
    if (sink->body->size() + n > sink->limit) {
        sink->overflow = true;
        return 0;  // makes curl fail the transfer
    }
    sink->body->append(data, n);
    return n;
}

// Keeps the reason phrase of the last status line (a redirect's comes first, then the answer's).
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* reason = static_cast<std::string*>(raw);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        auto first_blank = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the phrase starts at 13. A
        // line with no second blank leaves the reason empty.
        auto second_blank = first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
        reason->clear();
        if (second_blank != std::string_view::npos) {
            std::string_view phrase = line.substr(second_blank + 1);
            while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) phrase.remove_suffix(1);
            reason->assign(phrase);
        }
    }
    // Other headers are ignored but still reported as consumed; a different count would make curl
    // fail the transfer.
    return size * count;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    init_curl_once();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw Error("http client: cannot create a handle");

    HttpResponse response;
    Sink sink{&response.body, request.max_body_bytes};
    HeaderList headers(nullptr, &curl_slist_free_all);
    for (const auto& [name, value] : request.headers) {
        // The append returns the list's head, which the pointer takes back. Curl copies the
        // string, so the temporary may go.
        headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
    }

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    const char* schemes = request.schemes == Schemes::https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes);
    // Applied to redirects too, so an allowed address cannot lead to another scheme, such as file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.low_speed) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->period.count()));
    }
    if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.reason);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method != "GET" && request.method != "HEAD") {
        // Curl does not copy the body; it stays valid because the request outlives this blocking
        // call. The explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(h);
    // Tested before the result code, because an aborted write also makes curl report a failure and
    // the caller would lose the specific type.
    if (sink.overflow) throw BodyTooLarge(fmt::format("response body larger than {} bytes", request.max_body_bytes));
    if (rc != CURLE_OK) throw Error(fmt::format("request to {} failed: {}", request.url, curl_easy_strerror(rc)));
    // After redirects this is the status of the final answer.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// Returns its own argument, so a result made from a temporary must be used within the same
// expression.
const HttpResponse& require_success(const HttpResponse& response) {
    if (response.status >= 400 && response.status <= 599) throw Error(fmt::format("HTTP status {}", response.status));
    return response;
}

std::string http_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.max_body_bytes = max_body_bytes;
    // The body is copied out before the temporary response ends.
    return require_success(http_request(request)).body;
}

}  // namespace vorneth::platform
