#pragma once
// Pairing a device: a new bearer token whose hash becomes a pending device row, handed to the
// device as a QR code of the pairing payload (the LAN server's address, port and certificate
// fingerprint, and the token).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/shell/app_handle.h"

namespace vorneth::api {

inline constexpr int kProtocolVersion = 1;

struct PairingPayload {
    std::string fingerprint;
    std::optional<std::string> host;
    std::string name;
    std::uint16_t port = 0;
    std::string token;
};

// The payload as compact JSON, keys in byte order, "service" and the versions included.
std::string pairing_payload_text(const PairingPayload& payload);

struct PairingResult {
    std::string device_id;
    std::string svg;      // the QR code
    std::string payload;  // exactly the text the QR code holds
};

// {"deviceId", "svg", "payload"}
nlohmann::ordered_json pairing_result_json(const PairingResult& result);

// "api_pair_device": needs the local API and its LAN server running; stores the pending device
// and tells the page "api-devices" changed. Blocking; throws Error with the refusal.
PairingResult api_pair_device(platform::AppHandle& app);

}  // namespace vorneth::api
