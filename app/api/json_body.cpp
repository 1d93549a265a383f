/*
 * Takes a request's body to a JSON document in fixed steps: no Content-Type means no body, and
 * then the media type, the UTF-8 check and the parse each pass or throw an HttpError.
 */
#include "app/api/json_body.h"

#include <boost/beast/http/field.hpp>

#include "base/unicode.h"

namespace vorneth::api {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
    // Parameters after ';' are cut off before comparing: "Application/JSON; charset=utf-8" becomes
    // "application/json". Without a ';' the find gives npos and the whole value is kept.
    const std::string type = ascii_lower(trim_white_space(content_type.substr(0, content_type.find(';'))));
    if (type == "application/json") return true;
    return type.starts_with("application/") && type.ends_with("+json");
}

std::optional<json::Document> read_json_body(const Request& request) {
    const auto header = request.message.find(http::field::content_type);
    if (header == request.message.end()) return std::nullopt;
    if (!is_json_media_type(header->value())) {
        throw HttpError(http::status::unsupported_media_type, "expected a JSON body (Content-Type: application/json)");
    }
    const std::string& body = request.message.body();
    if (!is_valid_utf8(body)) throw HttpError(http::status::bad_request, "the body is not UTF-8 text");
    try {
        return json::parse(body);
    } catch (const json::ParseError& error) {
        throw HttpError(http::status::bad_request, error.what());
    }
}

}  // namespace vorneth::api
