/*
 * Brings the local HTTP API up on the loopback address and takes it down at exit. Start-up goes
 * through application state, owner token, TLS identity, listener, router and server before the
 * shared state is handed to the shell; a failure up to the listener ends the start with null. The
 * router is built once and kept in that state. Stopping and waiting are two calls, the first
 * returning the state the second waits on.
 */
#include "app/api/local_api.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <sstream>

#include "app/api/auth.h"
#include "app/api/handlers.h"
#include "app/api/mcp.h"
#include "app/api/sync.h"
#include "app/runtime/runtime.h"
#include "app/state.h"
#include "base/json_reader.h"
#include "base/log.h"

namespace vorneth::api {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::api";

// Every step throws boost::system::system_error on failure, so a returned acceptor is already
// listening. Address reuse has to be set before the bind to have an effect: it lets a restarted
// application take its port while old connections linger in TIME_WAIT. Port 0 makes the system
// choose.
tcp::acceptor listen_on(std::uint16_t port) {
    tcp::acceptor acceptor(runtime().executor());
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    return acceptor;
}

// Makes two attempts: with 47129 in use, the first logs a warning and the second asks for port 0.
// Whatever error the first bind meets leads to the second, and nullopt comes back when that fails
// too.
std::optional<tcp::acceptor> bind_loopback(std::uint16_t port) {
    try {
        return listen_on(port);
    } catch (const boost::system::system_error& error) {
        log::warn(kTarget, "port {} taken ({}); using an ephemeral one", port, error.code().message());
    }
    try {
        return listen_on(0);
    } catch (const boost::system::system_error& error) {
        log::error(kTarget, "local api bind: {}", error.code().message());
        return std::nullopt;
    }
}

}  // namespace

}  // namespace vorneth::api

namespace vorneth::json {

// Has to precede `parse_api_settings`, whose call of `parse_as` needs it; that is why this
// namespace interrupts the other one.
template <>
struct FromJson<api::Settings> {
    static api::Settings read(const Value& value) {
        return read_record(value, "Settings", 1,
                           [](RecordReader& reader) { return api::Settings{reader.required<bool>("lan")}; });
    }
};

}  // namespace vorneth::json

namespace vorneth::api {

Settings parse_api_settings(std::string_view bytes) { return json::parse_as<Settings>(bytes); }

bool read_lan_setting(const fs::path& data_dir) {
    std::ifstream in(data_dir / "api_settings.json", std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    // An empty file inserts nothing and leaves `bytes` empty, which the parser refuses, so it
    // reads as off.
    bytes << in.rdbuf();
    try {
        return parse_api_settings(bytes.str()).lan;
    } catch (const std::exception&) {
        return false;  // a damaged file leaves the LAN server off, as a missing one does
    }
}

// The handlers and the MCP service keep `app` by reference, so it must outlive the router. Health
// needs no token, handshake and sync pass the bearer guard, and tools and MCP pass `require_owner`
// as well. A new route has to be given the list that fits it.
std::shared_ptr<Router> build_api_router(platform::AppHandle& app, const std::string& owner_token) {
    auto router = std::make_shared<Router>();
    const Layer origin = refuse_cross_origin();
    const Layer bearer = require_bearer_token(app, owner_token);
    const std::vector<Layer> open{origin};
    const std::vector<Layer> paired{origin, bearer};
    const std::vector<Layer> owner_only{origin, bearer, require_owner()};

    router->add(
        http::verb::get, "/v1/health", [](Request&) -> boost::asio::awaitable<Response> { co_return get_health(); },
        open);
    router->add(
        http::verb::post, "/v1/handshake", [&app](Request& request) { return post_handshake(app, request); }, paired);
    router->add(
        http::verb::get, "/v1/sync/manifest", [&app](Request&) { return get_sync_manifest(app); }, paired);
    router->add(
        http::verb::get, "/v1/sync/songs/{id}",
        [&app](Request& request) { return get_sync_song(app, request.param("id")); }, paired);
    router->add(
        http::verb::get, "/v1/sync/songs/{id}/cover",
        [&app](Request& request) { return get_sync_cover(app, request.param("id")); }, paired);
    router->add(
        http::verb::get, "/v1/tools", [](Request&) -> boost::asio::awaitable<Response> { co_return get_tools(); },
        owner_only);
    router->add(
        http::verb::post, "/v1/tools/{name}", [&app](Request& request) { return post_tool_call(app, request); },
        owner_only);
    // One service for the router's whole life: the mount's lambda shares ownership, and the MCP
    // sessions live in it between requests.
    auto mcp = std::make_shared<McpService>(app);
    router->mount(
        "/mcp", [mcp](Request& request) { return mcp->handle(request); }, owner_only);
    return router;
}

std::shared_ptr<ApiState> start_local_api(platform::AppHandle& app, const LocalApiConfig& config) {
    std::shared_ptr<AppState> app_state_ptr;
    try {
        app_state_ptr = app_state(app);
    } catch (const std::exception& error) {
        log::error(kTarget, "local api: {}", error_text(error));
        return nullptr;
    }
    const fs::path data_dir = app_state_ptr->data_dir;

    auto state = std::make_shared<ApiState>();
    state->data_dir = data_dir;
    try {
        state->token = load_api_token(data_dir);
    } catch (const std::exception& error) {
        log::error(kTarget, "local api token: {}", error_text(error));
        return nullptr;
    }
    try {
        state->identity = load_tls_identity(data_dir);
    } catch (const std::exception& error) {
        log::error(kTarget, "local api identity: {}", error_text(error));
        return nullptr;
    }
    auto listener = bind_loopback(config.loopback_port);
    if (!listener) return nullptr;
    // Read back from the socket, as it differs from the configured port when that one was taken or
    // is 0.
    state->port = listener->local_endpoint().port();
    log::info(kTarget, "local api on 127.0.0.1:{}", state->port);

    state->router = build_api_router(app, state->token);
    state->lan_enabled = read_lan_setting(data_dir);
    state->lan.config = config.lan;

    // A failure here leaves `loopback` null while the start goes on, so users of the state must
    // check it, as the stop and wait functions do.
    try {
        ServerAccess access{Reach::loopback, std::vector<std::string>{"127.0.0.1", "localhost", "[::1]"}};
        state->loopback = HttpServer::start(runtime().executor(), std::move(*listener), state->router, config.limits,
                                            "local api", {}, {}, std::move(access));
    } catch (const std::exception& error) {
        log::error(kTarget, "local api listener: {}", error_text(error));
    }
    // Comes before `start_lan_task`, which is given nothing but `app` to find the state by;
    // `stop_local_api` looks it up there too.
    app.manage(state);

    try {
        prune_unpaired_devices(*app_state_ptr->db);
    } catch (const std::exception& error) {
        log::warn(kTarget, "pending pairings: {}", error_text(error));
    }
    if (state->lan_enabled) start_lan_task(app);
    return state;
}

std::shared_ptr<ApiState> stop_local_api(platform::AppHandle& app, std::chrono::milliseconds deadline) {
    std::shared_ptr<ApiState> state;
    try {
        state = app.state<ApiState>();
    } catch (const std::exception&) {
        return nullptr;  // the API never started: nothing to stop
    }
    if (state->loopback) state->loopback->shutdown(deadline);
    return state;
}

void wait_local_api_stopped(const std::shared_ptr<ApiState>& state, std::chrono::milliseconds timeout) {
    if (!state || !state->loopback) return;
    if (!state->loopback->wait_stopped(timeout)) log::warn(kTarget, "local api: connections still open at exit");
}

}  // namespace vorneth::api
