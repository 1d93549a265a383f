#pragma once
// The local API's own routes: the health probe, the handshake with which the owner or a paired
// device introduces itself, and the tool routes over the remote tool dispatcher.
#include <boost/asio/awaitable.hpp>

#include "app/api/router.h"
#include "platform/shell/app_handle.h"

namespace vorneth::api {

// The protocol version the handshake, the pairing payload and the sync manifest carry.
inline constexpr int kProtocolVersion = 1;

// {"app":"vorneth","version":...}.
Response get_health();
// Stores a paired device's new name (announcing "api-devices") and answers who called.
boost::asio::awaitable<Response> post_handshake(platform::AppHandle& app, Request& request);

// {"tools":[...]}: the catalogue in its order.
Response get_tools();
// Runs one tool on the blocking pool: 200 {"result":...}, or 404, 400, 422 by the tool error's
// kind, 500 when the job failed otherwise.
boost::asio::awaitable<Response> post_tool_call(platform::AppHandle& app, Request& request);

}  // namespace vorneth::api
