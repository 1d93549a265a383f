#pragma once
// The local API's router, shared by the loopback and LAN servers: routes by method and path
// pattern ("/v1/sync/songs/{id}"), prefix mounts ("/mcp" and everything below it), and per-route
// layers that may answer a request before its handler (the guards). Paths are matched on their
// raw segments and the parameters percent-decoded afterwards, so an encoded slash never splits a
// segment. The router itself decides 404 (empty body) and 405 (with Allow) before any layer
// runs; GET routes also answer HEAD.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/database/api_devices.h"
#include "base/error.h"

namespace vorneth::api {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Which listener a request came through.
enum class Reach { loopback, lan };

// Who made a request: the owner token's holder, or a paired device.
struct Caller {
    enum class Kind { owner, device };
    Kind kind = Kind::owner;
    std::optional<ApiDevice> device;  // set for a device

    static Caller owner() { return Caller{}; }
    static Caller of_device(ApiDevice device) { return Caller{Kind::device, std::move(device)}; }
};

struct Request {
    HttpRequest message;
    // The percent-decoded values of the route's "{name}" segments, in pattern order.
    std::vector<std::pair<std::string, std::string>> params;
    // For a mounted service: the path below the mount point ("" for the mount point itself).
    std::string rest_path;
    // Set by the bearer guard.
    std::optional<Caller> caller;
    // Set by the server.
    Reach reach = Reach::loopback;

    // The decoded parameter; throws Error when the route has none of that name.
    const std::string& param(std::string_view name) const;
};

// A refusal a handler or layer throws: answered with its status and {"error": message}.
class HttpError : public Error {
public:
    HttpError(http::status status, const std::string& message) : Error(message), status_(status) {}
    http::status status() const { return status_; }

private:
    http::status status_;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Answers the request itself (a refusal) or returns nothing to let it through.
using Layer = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// A response with the status and an empty body.
Response empty_response(http::status status);
// A response with a JSON body (content type "application/json").
Response json_response(http::status status, std::string body);
// {"error": text} with the status.
Response json_error(http::status status, std::string_view text);

class Router {
public:
    // `layers` run outermost first; any of them may answer instead of the handler.
    void add(http::verb method, std::string_view pattern, Handler handler, std::vector<Layer> layers = {});
    // Every method for `prefix`, `prefix` + "/" and every path below it.
    void mount(std::string_view prefix, Handler handler, std::vector<Layer> layers = {});

    // Routes one request to its answer. Never throws: an HttpError answers its status, any other
    // escaped error 500.
    boost::asio::awaitable<Response> handle(Request& request) const;

private:
    struct Route {
        std::vector<std::string> segments;  // "{name}" marks a parameter
        bool mount = false;
        std::vector<http::verb> methods;  // empty for a mount: every method
        std::vector<Handler> handlers;    // one per method
        std::vector<std::vector<Layer>> layers;
    };
    const Route* match(std::string_view path, std::vector<std::pair<std::string, std::string>>& raw_params,
                       std::string& rest) const;
    Route& route_for(std::vector<std::string> segments, bool mount);

    std::vector<Route> routes_;
};

// Decodes "%XX" escapes; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vorneth::api
