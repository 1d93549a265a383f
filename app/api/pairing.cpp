/*
 * Draws a fresh token, packs it with the LAN server's coordinates into JSON, renders that text as
 * a QR code and records the token's hash in a new device row. Both refusals come before anything
 * is generated, and the row is inserted only after the QR code has been encoded, so neither a
 * refusal nor an encoding failure leaves a row behind. The invalidation goes out last, when the
 * row is already there to be read.
 */
#include "app/api/pairing.h"

#include "app/api/auth.h"
#include "app/api/discovery.h"
#include "app/api/local_api.h"
#include "app/api/qr_code.h"
#include "app/database/api_devices.h"
#include "app/library/invalidate.h"
#include "app/state.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace vorneth::api {

// An absent host is written as null instead of being left out, so every payload carries the same
// eight keys.
std::string pairing_payload_text(const PairingPayload& payload) {
    // nlohmann::json keeps object keys in byte order.
    nlohmann::json json = {
        {"fingerprint", payload.fingerprint},
        {"host", payload.host ? nlohmann::json(*payload.host) : nlohmann::json()},
        {"name", payload.name},
        {"port", payload.port},
        {"protocolVersion", kProtocolVersion},
        {"service", kServiceType},
        {"token", payload.token},
        {"v", 1},
    };
    // dump() throws when a string is not valid UTF-8.
    return json.dump();
}

nlohmann::ordered_json pairing_result_json(const PairingResult& result) {
    nlohmann::ordered_json json;
    json["deviceId"] = result.device_id;
    json["svg"] = result.svg;
    json["payload"] = result.payload;
    return json;
}

PairingResult api_pair_device(platform::AppHandle& app) {
    std::shared_ptr<ApiState> state;
    try {
        state = app.state<ApiState>();
    } catch (const std::exception&) {
        throw Error("The local API is not running");
    }
    const auto port = lan_port(*state);
    if (!port) throw Error("Switch on local network access before pairing");

    PairingPayload payload;
    payload.token = new_api_token();
    payload.host = local_ipv4(state->lan.config.probe_target);
    payload.name = short_host_name();
    payload.fingerprint = state->identity.fingerprint;
    payload.port = *port;

    PairingResult result;
    result.payload = pairing_payload_text(payload);
    result.svg = qr_svg(encode_qr(result.payload));
    result.device_id = Uuid::random_v4().hyphenated();
    // Only the hash is kept: the token leaves in this answer and nowhere else.
    insert_device_row(*app_state(app)->db, result.device_id, sha256_hex(payload.token));
    emit_invalidated(app, {InvalidationDomain::api_devices});
    return result;
}

}  // namespace vorneth::api
