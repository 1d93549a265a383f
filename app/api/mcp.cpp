/*
 * Answers JSON-RPC messages posted to the MCP mount and keeps the table of client sessions. A POST
 * passes the header checks, is parsed into pointers that lead into the parsed document, and then
 * either opens a session (initialize) or must name a live one. Tool calls run as a job the
 * coroutine awaits, and their outcome becomes a result or an error object. Faults such as a
 * missing session leave as HttpError, malformed JSON-RPC gets status 400 with an error body, and
 * later JSON-RPC errors travel with status 200. The mutex guards the session table and each
 * session's last use.
 */
#include "app/api/mcp.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/api/tool_job.h"
#include "app/runtime/version.h"
#include "app/tools/catalogue.h"
#include "app/tools/dispatch.h"
#include "app/tools/tool_error.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/uuid.h"

#ifndef VORNETH_WELCOME_SITE
#define VORNETH_WELCOME_SITE ""
#endif

namespace vorneth::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "vorneth_app_lib::api::mcp";
// Must contain `kMcpLatestRevision`: a client told that revision sends it back in
// MCP-Protocol-Version, and `post` refuses what this list lacks.
constexpr std::array<std::string_view, 4> kRevisions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kRevisionHeader = "MCP-Protocol-Version";

constexpr const char* kInstructions =
    "vorneth turns piano recordings into a piano roll for learning. Songs live in a library; each has notes with a "
    "time in song milliseconds, a MIDI pitch, a hand (left or right) and a suggested finger. Import with import_url "
    "or import_file, poll get_song until status is ready, then read notes with get_notes (text format, in time "
    "windows) and fix them with edit_notes; every edit is undoable in the app. player_* tools drive playback the "
    "learner sees.";

// The codes JSON-RPC 2.0 reserves. The enum is unscoped so that they pass as the plain int
// `rpc_error` takes.
enum RpcCode {
    parse_error = -32700,
    invalid_request = -32600,
    method_not_found = -32601,
    invalid_params = -32602,
    internal_error = -32603
};

bool speaks(std::string_view revision) {
    return std::find(kRevisions.begin(), kRevisions.end(), revision) != kRevisions.end();
}

std::string header(const Request& request, std::string_view name) {
    auto it = request.message.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request.message.end()) return {};
    return std::string(it->value());
}

// One JSON-RPC request or notification as it came, its values still in the parsed text.
struct RpcMessage {
    // Owns the parsed values: `id` and `params` point into it, so it has to live as long as they
    // are used. The tool job takes its own share for that reason.
    std::shared_ptr<json::Document> document;
    const json::Value* id = nullptr;
    std::optional<std::string> method;
    const json::Value* params = nullptr;
    bool is_response = false;
};

// Copies the id out so that the reply echoes its type and value. Integers are tried as signed
// first: 7 fits, while 9223372036854775808 is one past the signed limit and comes back as
// unsigned. An absent id gives null.
Json id_json(const json::Value* id) {
    if (!id) return nullptr;
    switch (id->kind()) {
        case json::Kind::string:
            return std::string(id->string());
        case json::Kind::integer:
            if (auto value = id->integer_as<std::int64_t>()) return *value;
            return *id->integer_as<std::uint64_t>();
        case json::Kind::floating:
            return id->floating();
        default:
            return nullptr;
    }
}

Json rpc_result(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json rpc_error(const Json& id, int code, std::string message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

// Carries a refusal from `read_message` to `post`, which answers it with a null id, the message's
// own not having been accepted.
class RpcRefusal : public std::exception {
public:
    RpcRefusal(http::status status, int code, std::string message)
        : status(status), code(code), message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    http::status status;
    int code;
    std::string message;
};

RpcMessage read_message(std::string_view body) {
    RpcMessage message;
    try {
        message.document = std::make_shared<json::Document>(json::parse(body));
    } catch (const json::ParseError& error) {
        throw RpcRefusal(http::status::bad_request, parse_error, std::string("Parse error: ") + error.what());
    }
    const json::Value& root = message.document->root();
    if (root.kind() == json::Kind::array)
        throw RpcRefusal(http::status::bad_request, invalid_request, "Invalid Request: batches are not supported");
    if (root.kind() != json::Kind::object)
        throw RpcRefusal(http::status::bad_request, invalid_request, "Invalid Request: not an object");
    bool version_ok = false;
    // Members come in any order, so the checks wait until the loop is done. A repeated id or
    // params replaces the earlier one. A method that is not a string matches no branch and counts
    // as absent; unknown members are ignored.
    for (const auto& member : root.members()) {
        if (member.key == "jsonrpc")
            version_ok = member.value.kind() == json::Kind::string && member.value.string() == "2.0";
        else if (member.key == "id")
            message.id = &member.value;
        else if (member.key == "method" && member.value.kind() == json::Kind::string)
            message.method = std::string(member.value.string());
        else if (member.key == "params")
            message.params = &member.value;
        else if (member.key == "result" || member.key == "error")
            message.is_response = true;
    }
    if (!version_ok || (!message.method && !message.is_response))
        throw RpcRefusal(http::status::bad_request, invalid_request, "Invalid Request");
    // A request's id must be echoed back and told apart: null or a structure cannot be.
    if (message.method && message.id && message.id->kind() != json::Kind::string &&
        message.id->kind() != json::Kind::integer && message.id->kind() != json::Kind::floating) {
        throw RpcRefusal(http::status::bad_request, invalid_request,
                         "Invalid Request: id must be a string or a number");
    }
    return message;
}

// The member `key` of the request's params, or null when absent.
const json::Value* param(const RpcMessage& message, std::string_view key) {
    // Params sent by position, as an array, have no named members and count as absent.
    if (!message.params || message.params->kind() != json::Kind::object) return nullptr;
    for (const auto& member : message.params->members())
        if (member.key == key) return &member.value;
    return nullptr;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether an Accept header admits `type` ("application/json"): named, as "application/*" or as
// "*/*", and not with quality zero.
bool admits(std::string_view accept, std::string_view type) {
    const std::string major_wildcard = std::string(type.substr(0, type.find('/'))) + "/*";
    // A missing Accept header arrives as empty text, skips the loop and admits nothing.
    while (!accept.empty()) {
        const auto comma = accept.find(',');
        std::string_view range = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        bool refused = false;
        for (auto semicolon = range.find(';'); semicolon != std::string_view::npos;) {
            const auto next = range.find(';', semicolon + 1);
            // At the last parameter `next` is npos; the length is then a very large number, which
            // substr cuts at the end of the range.
            const auto parameter = trimmed(range.substr(semicolon + 1, next - semicolon - 1));
            // One digit other than 0 makes the quality positive: "q=0.001" still admits, while
            // "q=0" and "q=0.000" refuse.
            if (parameter.starts_with("q=") || parameter.starts_with("Q="))
                refused = parameter.substr(2).find_first_of("123456789") == std::string_view::npos;
            semicolon = next;
        }
        std::string name(trimmed(range.substr(0, range.find(';'))));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!refused && (name == type || name == "*/*" || name == major_wildcard)) return true;
    }
    return false;
}

// `post` has already checked that the client takes JSON or a stream. JSON is preferred:
// "application/json, text/event-stream" gets JSON, while "text/event-stream" alone gets the same
// body as a stream of one event.
Response rpc_response(const Request& request, http::status status, const Json& body) {
    const std::string accept = header(request, "Accept");
    const bool stream_only = accept.find("text/event-stream") != std::string::npos &&
                             accept.find("application/json") == std::string::npos &&
                             accept.find("*/*") == std::string::npos;
    if (!stream_only) return json_response(status, body.dump());
    Response response(status, 11);
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    // dump() without an indent writes one line and escapes line breaks inside strings, so a single
    // data field holds the whole body; the empty line ends the event.
    response.body() = "event: message\ndata: " + body.dump() + "\n\n";
    // Has to follow the body, since Content-Length is taken from it.
    response.prepare_payload();
    return response;
}

// A tool's answer as one text item: a string as it stands, anything else as indented JSON.
Json tool_result(const nlohmann::json& value, bool is_error) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else {
        // nlohmann's dump throws on strings that are not valid UTF-8.
        try {
            text = value.dump(2);
        } catch (const std::exception&) {
            text.clear();  // a value that cannot be written is shown empty
        }
    }
    // `Json::array` makes sure the one item stays inside a list: "done" becomes
    // {"content":[{"type":"text","text":"done"}],"isError":false}.
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

}  // namespace

// "2025-03-26" comes back unchanged; "1.0" or an empty text, as when initialize names no version,
// gives "2025-11-25".
std::string negotiate_mcp_revision(const std::string& requested) {
    return speaks(requested) ? requested : std::string(kMcpLatestRevision);
}

Json mcp_server_info(const std::string& revision) {
    Json server{{"name", "vorneth"}, {"title", "vorneth"}, {"version", kAppVersion}};
    if (std::string_view site = VORNETH_WELCOME_SITE; !site.empty()) server["websiteUrl"] = site;
    return Json{{"protocolVersion", revision},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", std::move(server)},
                {"instructions", kInstructions}};
}

std::shared_ptr<const Json> mcp_tools() {
    auto tools = std::make_shared<Json>(Json::array());
    for (const auto& def : tool_definitions()) {
        Json schema = def.input_schema.is_object() ? Json(def.input_schema) : Json::object();
        tools->push_back(
            Json{{"name", def.name}, {"description", def.description}, {"inputSchema", std::move(schema)}});
    }
    return tools;
}

McpService::McpService(platform::AppHandle& app, McpLimits limits) : app_(app), limits_(limits) {}

// Serves "/mcp" and "/mcp/"; deeper paths get 404. An HttpError thrown by `post` or `remove`
// passes through to the caller.
boost::asio::awaitable<Response> McpService::handle(Request& request) {
    if (!request.rest_path.empty() && request.rest_path != "/") co_return empty_response(http::status::not_found);
    switch (request.message.method()) {
        case http::verb::post: {
            // Named: g++ 12 may destroy a temporary awaitable of a co_await expression twice.
            auto answer = post(request);
            co_return co_await std::move(answer);
        }
        case http::verb::delete_:
            co_return remove(request);
        default: {
            // Nothing is pushed to clients, so there is no stream to open with GET.
            Response response = empty_response(http::status::method_not_allowed);
            response.set(http::field::allow, "POST, DELETE");
            co_return response;
        }
    }
}

// Sweep, eviction and insertion happen under one lock, so two clients initialising together cannot
// push the table past the limit. With the default 64, a 65th client evicts one session and the
// count stays 64. With a limit of 0 the empty table ends the loop and one session still opens.
std::string McpService::open_session() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(sessions_, [&](const auto& entry) { return now - entry.second->last_used >= limits_.idle_expiry; });
    // Clients that restart without closing theirs would otherwise lock everyone out until the
    // idle expiry: the least recently used session makes room.
    while (!sessions_.empty() && sessions_.size() >= limits_.max_sessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second->last_used < b.second->last_used;
        });
        log::debug(kTarget, "mcp: session limit reached, closing the least recently used one");
        // A request already holding this session keeps it through its shared_ptr; the client's
        // next request gets 404.
        sessions_.erase(oldest);
    }
    std::string id = Uuid::random_v4().hyphenated();
    // The catalogue is fixed when the session opens, and "tools/list" answers from this copy.
    sessions_.emplace(id, std::make_shared<Session>(Session{mcp_tools(), now}));
    return id;
}

// Finding a session also renews it. One idle for exactly `idle_expiry` has expired, as in
// `open_session`, and is dropped on sight, so the client hears the same 404 as for an unknown id.
// The caller shares ownership, so an eviction during its request leaves its pointer valid.
std::shared_ptr<McpService::Session> McpService::session_of(const Request& request) {
    const std::string id = header(request, kSessionHeader);
    if (id.empty()) throw HttpError(http::status::bad_request, "missing Mcp-Session-Id");
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    const auto now = std::chrono::steady_clock::now();
    if (it == sessions_.end() || now - it->second->last_used >= limits_.idle_expiry) {
        if (it != sessions_.end()) sessions_.erase(it);
        throw HttpError(http::status::not_found, "unknown MCP session");
    }
    it->second->last_used = now;
    return it->second;
}

Response McpService::remove(const Request& request) {
    // Throws for a missing or unknown session. It must return before the lock below is taken,
    // because it locks the same non-recursive mutex.
    session_of(request);
    std::lock_guard lock(mutex_);
    sessions_.erase(header(request, kSessionHeader));
    return empty_response(http::status::ok);
}

boost::asio::awaitable<Response> McpService::post(Request& request) {
    const std::string revision_header = header(request, kRevisionHeader);
    if (!revision_header.empty() && !speaks(revision_header))
        throw HttpError(http::status::bad_request, "unsupported MCP-Protocol-Version " + revision_header);

    // The transport's clients accept JSON and event streams; one that takes neither cannot be answered.
    const std::string accept = header(request, "Accept");
    if (!admits(accept, "application/json") && !admits(accept, "text/event-stream"))
        throw HttpError(http::status::not_acceptable, "Accept must admit application/json or text/event-stream");

    RpcMessage message;
    try {
        message = read_message(request.message.body());
    } catch (const RpcRefusal& refusal) {
        co_return rpc_response(request, refusal.status, rpc_error(nullptr, refusal.code, refusal.message));
    }
    const Json id = id_json(message.id);

    if (message.method == "initialize") {
        // Sent as a notification it would open a session nobody learns of.
        if (!message.id) {
            co_return rpc_response(request, http::status::bad_request,
                                   rpc_error(nullptr, invalid_request, "Invalid Request: initialize needs an id"));
        }
        const std::string session = open_session();
        const json::Value* requested = param(message, "protocolVersion");
        const std::string wanted =
            requested && requested->kind() == json::Kind::string ? std::string(requested->string()) : std::string();
        Response response =
            rpc_response(request, http::status::ok, rpc_result(id, mcp_server_info(negotiate_mcp_revision(wanted))));
        // The client learns its session id from this header and has to send it back with later
        // requests.
        response.set(boost::beast::string_view(kSessionHeader.data(), kSessionHeader.size()), session);
        co_return response;
    }

    // Notifications and client answers need a live session too, and renew it.
    const auto session = session_of(request);
    // Notifications and the client's answers need no reply.
    if (message.is_response || !message.id) co_return empty_response(http::status::accepted);

    if (message.method == "ping") co_return rpc_response(request, http::status::ok, rpc_result(id, Json::object()));
    if (message.method == "tools/list") {
        co_return rpc_response(
            request, http::status::ok,
            rpc_result(id, Json{{"tools", *session->tools}, {"ttlMs", 3600000}, {"cacheScope", "private"}}));
    }
    // By now the message is well formed and its session known, so JSON-RPC errors go out with
    // status 200.
    if (message.method != "tools/call")
        co_return rpc_response(request, http::status::ok, rpc_error(id, method_not_found, "Method not found"));

    const json::Value* name = param(message, "name");
    if (!name || name->kind() != json::Kind::string)
        co_return rpc_response(request, http::status::ok, rpc_error(id, invalid_params, "tools/call needs a name"));
    const json::Value* arguments = param(message, "arguments");
    // The job may run apart from this coroutine, so it gets its own copy of the name and a share
    // of the document that `arguments` points into.
    auto call = [&app = app_, tool = std::string(name->string()), document = message.document, arguments] {
        if (!arguments) return dispatch_tool_call(app, tool, std::string_view("null"));
        return dispatch_tool_call(app, tool, *arguments);
    };
    Json answer;
    try {
        // Kept in a variable before co_await for the reason given in `handle`.
        auto job = run_tool_call(name->string(), std::move(call));
        nlohmann::json value = co_await std::move(job);
        answer = rpc_result(id, tool_result(value, false));
    } catch (const ToolError& error) {
        // An unknown tool is a fault in the request and gives -32602. Another ToolError is the
        // tool's own answer: a normal result with isError true and the error's text, which the
        // assistant program can read.
        if (error.kind() == ToolErrorKind::unknown_tool)
            answer = rpc_error(id, invalid_params, error.what());
        else
            answer = rpc_result(id, tool_result(nlohmann::json(error.what()), true));
    } catch (const std::exception& error) {
        // Failures that are not a ToolError are logged and answered with -32603, so the client
        // still gets a reply under its id.
        log::warn(kTarget, "mcp: tool job failed: {}", error_text(error));
        answer = rpc_error(id, internal_error, "tool job failed: " + error_text(error));
    }
    co_return rpc_response(request, http::status::ok, answer);
}

}  // namespace vorneth::api
