/*
 * Announces changed data to the page as one "db:invalidated" event whose JSON payload names the
 * affected domains. emit_invalidated has invalidation_payload build the text, which takes each
 * name from domain_name.
 */
#include "app/library/invalidate.h"

#include "base/log.h"

namespace vorneth {

namespace {
constexpr std::string_view kTarget = "vorneth_app_lib::invalidate";
}

std::string_view domain_name(InvalidationDomain domain) {
    switch (domain) {
        case InvalidationDomain::songs:
            return "songs";
        case InvalidationDomain::song_notes:
            return "song-notes";
        case InvalidationDomain::midi_inputs:
            return "midi-inputs";
        case InvalidationDomain::mic:
            return "mic";
        case InvalidationDomain::api:
            return "api";
        case InvalidationDomain::api_devices:
            return "api-devices";
        case InvalidationDomain::telemetry:
            return "telemetry";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

// For songs and song_notes the result is {"domains":["songs","song-notes"]}. The names are fixed
// texts without quotes or backslashes, so they go in unescaped; a new name must keep to that.
std::string invalidation_payload(std::initializer_list<InvalidationDomain> domains) {
    std::string payload = "{\"domains\":[";
    bool first = true;
    for (auto domain : domains) {
        if (!first) payload += ',';
        first = false;
        payload += '"';
        payload += domain_name(domain);
        payload += '"';
    }
    payload += "]}";
    return payload;
}

void emit_invalidated(platform::AppHandle& app, std::initializer_list<InvalidationDomain> domains) {
    // The payload is built inside the try as well, so a failure there is also just logged.
    try {
        app.emit("db:invalidated", invalidation_payload(domains));
    } catch (const std::exception& e) {
        log::warn(kTarget, "db:invalidated emit failed: {}", error_text(e));
    }
}

}  // namespace vorneth
