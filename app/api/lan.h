#pragma once
// The LAN server: the local API's router over HTTPS on every IPv4 interface (47139, else a port
// the system picks), with the API's own certificate, advertised by mDNS while it runs. Switching
// it on and off is serialised and saved in "api_settings.json".
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/discovery.h"
#include "app/api/http_server.h"
#include "platform/shell/app_handle.h"

namespace vorneth::api {

struct ApiState;

inline constexpr std::uint16_t kLanPort = 47139;
inline constexpr std::chrono::milliseconds kLanShutdownGrace{1000};

// The LAN listener's limits: anyone on the network reaches it before pairing, so a peer gets a
// few connections and a short time to send its headers.
inline ServerLimits lan_server_limits() {
    ServerLimits limits;
    limits.header_timeout = std::chrono::seconds(10);
    limits.max_connections_per_peer = 16;
    return limits;
}

struct LanConfig {
    // The port tried first; tests pick their own so that parallel runs never meet.
    std::uint16_t port = kLanPort;
    // Where the LAN address is probed for (see local_ipv4).
    std::string probe_target = std::string(kDefaultProbeTarget);
    ServerLimits limits = lan_server_limits();  // its TLS handshake limit is the 10 s a connection gets
};

// The running LAN server.
struct LanServer {
    std::shared_ptr<HttpServer> server;
    std::uint16_t port = 0;
};

// The LAN server's place in `ApiState`.
struct LanSlot {
    LanConfig config;
    std::mutex switch_mutex;  // held for a whole switch, so switches never interleave
    std::mutex mutex;         // guards `server` only, never held across anything but the slot
    std::optional<LanServer> server;
};

// The server's TLS configuration: the certificate chain of `cert_pem` in file order, the one
// private key block of `key_pem` (PKCS#8, PKCS#1 or SEC1; other blocks skipped), TLS 1.2 and
// 1.3, ALPN "http/1.1" only. Throws Error("private key format not supported") when `key_pem`
// holds no key block or several, and OpenSSL's text when it refuses the certificate or the key.
std::shared_ptr<boost::asio::ssl::context> lan_tls_context(std::string_view cert_pem, std::string_view key_pem);

// Switches the LAN server on or off and saves the switch. Switching on while on only saves
// again; a switch-on whose saving fails is undone before the error is thrown. Switching off
// withdraws the advertisement and gives open connections `kLanShutdownGrace` to finish; it does
// not wait for them. Throws Error with the failing step's message.
void set_lan(const std::shared_ptr<ApiState>& state, bool on);

// The LAN server's port while it runs.
std::optional<std::uint16_t> lan_port(ApiState& state);

// {"baseUrl", "mcpUrl", "token", "lan": {"enabled", "port", "host", "fingerprint"}} as the state
// stands now: "enabled" is the saved switch, "port" the running LAN server's.
nlohmann::ordered_json api_info_json(ApiState& state);

// The saved switch's file content: {"lan": on} indented by two spaces, no final line end.
std::string lan_settings_json(bool on);

// At start with the switch saved on: switches the server on from the blocking pool; a failure
// is logged and leaves the saved switch as it was.
void start_lan_task(platform::AppHandle& app);

}  // namespace vorneth::api
