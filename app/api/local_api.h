#pragma once
// The local API's start-up and state: the owner token, the TLS identity, the loopback listener
// on 127.0.0.1 (47129, else a port the system picks), the one router both servers share, the
// saved LAN switch, and `ApiState` handed to the shell.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/api/http_server.h"
#include "app/api/identity.h"
#include "app/api/lan.h"
#include "app/api/router.h"
#include "platform/shell/app_handle.h"

namespace vorneth::api {

inline constexpr std::uint16_t kLoopbackPort = 47129;

struct LocalApiConfig {
    // The port tried first; tests pick their own so that parallel runs never meet.
    std::uint16_t loopback_port = kLoopbackPort;
    ServerLimits limits;
    LanConfig lan;
};

struct ApiState {
    std::string token;
    std::filesystem::path data_dir;
    TlsIdentity identity;
    std::shared_ptr<const Router> router;
    std::uint16_t port = 0;

    std::mutex lan_mutex;
    bool lan_enabled = false;
    LanSlot lan;

    // The loopback server, stopped by the exit path.
    std::shared_ptr<HttpServer> loopback;
};

// "api_settings.json": the LAN switch.
struct Settings {
    bool lan = false;
};
// An object with exactly one boolean member "lan" (other members skipped) or an array of one
// boolean. Throws json::ParseError otherwise.
Settings parse_api_settings(std::string_view bytes);
// The saved switch; false when the file is missing or invalid.
bool read_lan_setting(const std::filesystem::path& data_dir);

// The routes of both servers and their guards.
std::shared_ptr<Router> build_api_router(platform::AppHandle& app, const std::string& owner_token);

// Brings the local API up and hands `ApiState` to the shell; returns it, or null when a step
// failed (logged; the rest of the application goes on without the API).
std::shared_ptr<ApiState> start_local_api(platform::AppHandle& app, const LocalApiConfig& config = {});

// The exit path: the servers stop accepting and close idle connections; requests in progress
// get until `deadline` to be answered. Returns the state to wait on (null without a local API).
std::shared_ptr<ApiState> stop_local_api(platform::AppHandle& app, std::chrono::milliseconds deadline);
// Waits at most `timeout` for the stopped servers of `state` to end.
void wait_local_api_stopped(const std::shared_ptr<ApiState>& state, std::chrono::milliseconds timeout);

}  // namespace vorneth::api
