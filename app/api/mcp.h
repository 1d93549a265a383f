#pragma once
// The MCP endpoint: the 18 remote tools for assistant programs, as JSON-RPC 2.0 over the
// streamable HTTP transport, mounted at "/mcp" behind the owner-only guard. Every tool call ends
// in the same dispatcher as the HTTP tool route.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/api/router.h"
#include "platform/shell/app_handle.h"

namespace vorneth::api {

inline constexpr const char* kMcpLatestRevision = "2025-11-25";

// The revision answered to a client asking for `requested`: the same when we speak it, else ours.
std::string negotiate_mcp_revision(const std::string& requested);

// The answer to "initialize" for the settled revision.
nlohmann::ordered_json mcp_server_info(const std::string& revision);

// The catalogue as MCP tool records ({"name", "description", "inputSchema"}), in catalogue order.
std::shared_ptr<const nlohmann::ordered_json> mcp_tools();

struct McpLimits {
    std::size_t max_sessions = 64;
    std::chrono::seconds idle_expiry{3600};
};

class McpService {
public:
    explicit McpService(platform::AppHandle& app, McpLimits limits = {});

    // The handler of the "/mcp" mount.
    boost::asio::awaitable<Response> handle(Request& request);

private:
    struct Session {
        std::shared_ptr<const nlohmann::ordered_json> tools;
        std::chrono::steady_clock::time_point last_used;
    };

    boost::asio::awaitable<Response> post(Request& request);
    Response remove(const Request& request);
    // The session the request names; an HttpError (400 without one, 404 for an unknown one).
    std::shared_ptr<Session> session_of(const Request& request);
    std::string open_session();

    platform::AppHandle& app_;
    McpLimits limits_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
};

}  // namespace vorneth::api
