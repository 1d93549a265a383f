/*
 * Resolves a request in stages: the query is cut off the target, the raw path is matched against
 * the routes in registration order, the method picks an index, the parameters are decoded, and
 * that index selects the layers and handler to await. An ordinary route keeps its methods,
 * handlers and layers in parallel vectors that must grow together; a mount has one handler and one
 * layer list, at index 0. Registration changes the route table while handling only reads it, so
 * routes must be in place before requests run concurrently.
 */
#include "app/api/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"

namespace vorneth::api {

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api::http";

// Empty segments are kept, so a trailing slash matters: "/v1/songs/" gives "v1", "songs" and "",
// and does not match "/v1/songs". The result is never empty; "/" gives one empty segment.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// A bare "{}" has no name and is matched literally.
bool is_param(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// HEAD is listed wherever GET is, because handle() serves it through the GET entry: GET and POST
// give "GET,POST,HEAD".
std::string allow_header(const std::vector<http::verb>& methods) {
    std::string allow;
    auto append = [&](http::verb verb) {
        if (!allow.empty()) allow += ",";
        allow += std::string(http::to_string(verb));
    };
    for (auto method : methods) append(method);
    for (auto method : methods) {
        if (method == http::verb::get) append(http::verb::head);
    }
    return allow;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The returned reference points into params and lasts only until that vector changes.
const std::string& Request::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    throw Error(fmt::format("no path parameter {}", name));
}

Response empty_response(http::status status) {
    Response response{status, 11};
    response.prepare_payload();
    return response;
}

Response json_response(http::status status, std::string body) {
    Response response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    // Must follow the body assignment, since Content-Length is computed from the body.
    response.prepare_payload();
    return response;
}

Response json_error(http::status status, std::string_view text) {
    return json_response(status, nlohmann::json{{"error", text}}.dump());
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%4" has size 2 and is refused at i = 0, while "%41" has size 3
        // and yields 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result because one character can span several escapes, as in "%C3%A9".
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Finds or creates the route. Patterns share an entry only when spelled identically, parameter
// names included. The reference is good until the next call, as push_back may move the routes.
Router::Route& Router::route_for(std::vector<std::string> segments, bool mount) {
    for (auto& route : routes_) {
        if (route.segments == segments && route.mount == mount) return route;
    }
    routes_.push_back(Route{std::move(segments), mount, {}, {}, {}});
    return routes_.back();
}

// If a method is added twice to one pattern, the first handler stays in effect, because handle()
// searches from the front.
void Router::add(http::verb method, std::string_view pattern, Handler handler, std::vector<Layer> layers) {
    Route& route = route_for(split_path(pattern), false);
    route.methods.push_back(method);
    route.handlers.push_back(std::move(handler));
    route.layers.push_back(std::move(layers));
}

void Router::mount(std::string_view prefix, Handler handler, std::vector<Layer> layers) {
    Route& route = route_for(split_path(prefix), true);
    // Assigned, not appended: mounting the same prefix again replaces the handler and its layers.
    route.handlers = {std::move(handler)};
    route.layers = {std::move(layers)};
}

const Router::Route* Router::match(std::string_view path, std::vector<std::pair<std::string, std::string>>& raw_params,
                                   std::string& rest) const {
    // Targets such as "*" or a full URL match nothing and end as 404.
    if (!path.starts_with('/')) return nullptr;
    const auto segments = split_path(path);
    for (const auto& route : routes_) {
        const auto& pattern = route.segments;
        if (route.mount) {
            if (segments.size() < pattern.size()) continue;
            if (!std::equal(pattern.begin(), pattern.end(), segments.begin())) continue;
            // "/mcp" itself, "/mcp/" and below: the mount sees the rest with its leading slash.
            const std::size_t prefix_length = 1 + fmt::format("{}", fmt::join(pattern, "/")).size();
            // For the pattern "mcp" the length is 1 + 3 = 4, so "/mcp/a" leaves "/a" and "/mcp"
            // leaves "".
            rest = std::string(path.substr(prefix_length));
            return &route;
        }
        if (segments.size() != pattern.size()) continue;
        // An earlier route may have failed halfway and left its parameters here.
        raw_params.clear();
        bool matched = true;
        for (std::size_t i = 0; i < pattern.size() && matched; ++i) {
            if (is_param(pattern[i])) {
                if (segments[i].empty()) matched = false;
                raw_params.emplace_back(pattern[i].substr(1, pattern[i].size() - 2), segments[i]);
            } else {
                matched = pattern[i] == segments[i];
            }
        }
        // The first path match wins even if it lacks the method; handle() then answers 405 without
        // trying later routes.
        if (matched) return &route;
    }
    return nullptr;
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
    const std::string_view target = request.message.target();
    // A view into the message, still used for logging after the handler has run, so layers and
    // handlers must leave the target unchanged.
    const std::string_view path = target.substr(0, target.find('?'));
    std::vector<std::pair<std::string, std::string>> raw_params;
    const Route* route = match(path, raw_params, request.rest_path);
    if (route == nullptr) co_return empty_response(http::status::not_found);

    std::size_t index = 0;
    if (!route->mount) {
        http::verb method = request.message.method();
        // Only the local copy changes; the handler still sees HEAD in the message.
        if (method == http::verb::head) method = http::verb::get;
        index = std::find(route->methods.begin(), route->methods.end(), method) - route->methods.begin();
        if (index == route->methods.size()) {
            Response response = empty_response(http::status::method_not_allowed);
            response.set(http::field::allow, allow_header(route->methods));
            co_return response;
        }
    }
    request.params.clear();
    for (auto& [name, raw] : raw_params) {
        // Decoding precedes the layers, so they can read the parameters, and a bad escape is
        // answered 400 before any guard runs.
        auto decoded = percent_decode(raw);
        if (!decoded) co_return json_error(http::status::bad_request, "invalid percent-encoding in the path");
        request.params.emplace_back(std::move(name), std::move(*decoded));
    }

    try {
        for (const auto& layer : route->layers[index]) {
            if (auto refusal = co_await layer(request)) co_return std::move(*refusal);
        }
        co_return co_await route->handlers[index](request);
    } catch (const HttpError& refusal) {
        // A deliberate refusal keeps its own status and is not logged as a failure.
        co_return json_error(refusal.status(), refusal.what());
    } catch (const std::exception& error) {
        log::error(kTarget, "request to {} failed: {}", path, error_text(error));
        co_return json_error(http::status::internal_server_error, error_text(error));
    }
}

}  // namespace vorneth::api
