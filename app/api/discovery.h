#pragma once
// How devices find the LAN server: its mDNS advertisement (one at a time, process-wide), and the
// computer's name and LAN address that the pairing payload and the API status share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/identity.h"

namespace vorneth::api {

inline constexpr std::string_view kServiceType = "_vorneth._tcp.local.";
inline constexpr std::string_view kFallbackHostName = "vorneth";
inline constexpr const char* kHostnameCommand = "/bin/hostname";
// Any public IPv4 address serves: only the route the system would choose for it matters.
inline constexpr std::string_view kDefaultProbeTarget = "8.8.8.8";

// "vorneth-" and the first 12 digits of the certificate fingerprint, then ".local.".
std::string mdns_host_name(std::string_view fingerprint);

// Advertises the LAN server on `port` as an instance named after the computer, with the TXT
// properties "fp" (the fingerprint), "v" ("1") and "name", in that order. An earlier
// advertisement still stored is forgotten without being withdrawn (callers withdraw first).
// Throws Error with the responder's message.
void advertise_lan(std::uint16_t port, const TlsIdentity& identity);
// Withdraws the advertisement, if any, and stops its responder; neither is waited for.
void stop_mdns();
// The exit path: withdraws the advertisement and waits at most `timeout` for the goodbye to go.
void withdraw_advertisement(std::chrono::milliseconds timeout);

// The output of "hostname -s" with white space trimmed; "vorneth" when the command cannot run,
// prints nothing or prints something other than UTF-8.
std::string short_host_name(const std::filesystem::path& command = kHostnameCommand);

// The local IPv4 address the system would send from to reach `probe_target` (port 80; no
// datagram is sent), as dotted text; nothing without a route.
std::optional<std::string> local_ipv4(std::string_view probe_target);

}  // namespace vorneth::api
