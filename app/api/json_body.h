#pragma once
// Request bodies of the JSON routes. A request without a Content-Type header has no body; any
// other media type than application/json or application/*+json is refused with 415, a body that
// is not exactly one JSON value with 400, and (by the caller's reading) a wrong shape with 422.
#include <optional>

#include "app/api/router.h"
#include "base/json_reader.h"

namespace vorneth::api {

// The parsed body, or nothing without a Content-Type header. Throws HttpError (415, 400).
std::optional<json::Document> read_json_body(const Request& request);

// Reads a record from the body's value; a wrong shape throws HttpError 422.
template <typename T>
T read_body_as(const json::Value& value) {
    try {
        return json::read<T>(value);
    } catch (const json::ParseError& error) {
        throw HttpError(http::status::unprocessable_entity, error.what());
    }
}

bool is_json_media_type(std::string_view content_type);

}  // namespace vorneth::api
