/*
 * Turns API requests into JSON answers: two fixed reports (health and the tool catalogue), a
 * handshake that may rename the calling device, and tool calls. The handshake depends on an
 * earlier guard having put the caller into the request. Database and tool work is handed off as
 * jobs that own copies or shared references of what they use, and the coroutine resumes with the
 * outcome to build the response.
 */
#include "app/api/handlers.h"

#include <nlohmann/json.hpp>

#include "app/api/json_body.h"
#include "app/api/tool_job.h"
#include "app/library/invalidate.h"
#include "app/runtime/runtime.h"
#include "app/state.h"
#include "app/telemetry/build_config.h"
#include "app/tools/catalogue.h"
#include "app/tools/dispatch.h"
#include "base/log.h"

namespace vorneth::api {

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api::http";

// There is no default case, so a compiler can point out a kind added later; until it is mapped, it
// falls through to 500.
http::status tool_error_status(ToolErrorKind kind) {
    switch (kind) {
        case ToolErrorKind::unknown_tool:
            return http::status::not_found;
        case ToolErrorKind::bad_arguments:
            return http::status::bad_request;
        case ToolErrorKind::failed:
            return http::status::unprocessable_entity;
    }
    return http::status::internal_server_error;
}

struct HandshakeBody {
    std::optional<std::string> device_name;
};

}  // namespace

}  // namespace vorneth::api

namespace vorneth::json {

template <>
struct FromJson<api::HandshakeBody> {
    static api::HandshakeBody read(const Value& value) {
        return read_record(value, "HandshakeBody", 1, [&](RecordReader& reader) {
            // Absent in an object means no name; the array form must hold its one element.
            using Name = std::optional<std::string>;
            if (value.kind() == Kind::array) return api::HandshakeBody{reader.required<Name>("deviceName")};
            return api::HandshakeBody{reader.optional<Name>("deviceName", std::nullopt)};
        });
    }
};

}  // namespace vorneth::json

namespace vorneth::api {

Response get_health() {
    return json_response(http::status::ok,
                         nlohmann::json{{"app", "vorneth"}, {"version", telemetry::kAppVersion}}.dump());
}

// Answers even when the rename fails, because the name is secondary to learning the versions and
// the device id. An owner's deviceName is ignored, since only a device has a stored name.
boost::asio::awaitable<Response> post_handshake(platform::AppHandle& app, Request& request) {
    if (!request.caller) co_return json_error(http::status::internal_server_error, "no authenticated caller");
    HandshakeBody body;
    // Without a document the body keeps its empty name, and the handshake only reports.
    if (auto document = read_json_body(request)) body = read_body_as<HandshakeBody>(document->root());

    const Caller& caller = *request.caller;
    if (caller.kind == Caller::Kind::device && body.device_name) {
        const std::string name = device_display_name(*body.device_name);
        const ApiDevice& device = *caller.device;
        // An unchanged name causes neither a write nor an announcement, so a device may repeat its
        // handshake freely.
        if (!name.empty() && device.name != name) {
            bool renamed = false;
            try {
                SharedDatabase db = app_state(app)->db;
                // The job holds its own copies of the id and name, so it does not reach into the
                // request from another thread.
                auto rename = [db, id = device.id, name] { rename_device(*db, id, name); };
                auto job = runtime().run_blocking(std::move(rename));
                co_await std::move(job);
                renamed = true;
            } catch (const std::exception& error) {
                log::warn(kTarget, "naming device: {}", error_text(error));
            }
            // Announced after the write has finished, so a listener that reads again finds the new
            // name. Being outside the try, a failure here is not logged as a failed rename.
            if (renamed) emit_invalidated(app, {InvalidationDomain::api_devices});
        }
    }

    nlohmann::json answer{{"appVersion", telemetry::kAppVersion}, {"protocolVersion", kProtocolVersion}};
    // The owner has no device, so the field is still present but null.
    answer["deviceId"] = caller.device ? nlohmann::json(caller.device->id) : nlohmann::json();
    co_return json_response(http::status::ok, answer.dump());
}

Response get_tools() {
    // Made an array explicitly: an empty catalogue then gives [] and not null.
    nlohmann::json tools = nlohmann::json::array();
    for (const ToolDef& def : tool_definitions()) tools.push_back(tool_def_json(def));
    return json_response(http::status::ok, nlohmann::json{{"tools", std::move(tools)}}.dump());
}

boost::asio::awaitable<Response> post_tool_call(platform::AppHandle& app, Request& request) {
    // Without a Content-Type the tool runs with no arguments, whatever the body holds.
    std::shared_ptr<const json::Document> arguments;
    // Shared so that the parsed document outlives this statement and stays valid while the job
    // reads its root. An exception from reading the body arises outside the try below, so it goes
    // to the awaiting caller and is not reported as a failed tool job.
    if (auto document = read_json_body(request)) arguments = std::make_shared<json::Document>(std::move(*document));
    try {
        auto call = [&app, name = request.param("name"), arguments] {
            if (!arguments) return dispatch_tool_call_text(app, name, std::string_view("null"));
            return dispatch_tool_call_text(app, name, arguments->root());
        };
        auto job = run_tool_call(request.param("name"), std::move(call));
        // The text must already be JSON, as it is spliced in unchecked: [1,2] goes out as
        // {"result":[1,2]}.
        std::string result = co_await std::move(job);
        // {"result": value} as nlohmann writes it, without parsing the value back or copying it.
        result.insert(0, "{\"result\":");
        result += '}';
        co_return json_response(http::status::ok, std::move(result));
    } catch (const ToolError& error) {
        co_return json_error(tool_error_status(error.kind()), error.what());
    } catch (const std::exception& error) {
        co_return json_error(http::status::internal_server_error, "tool job failed: " + error_text(error));
    }
}

}  // namespace vorneth::api
