#pragma once
// "db:invalidated": tells the page which kinds of stored data changed, so it re-reads them.
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/shell/app_handle.h"

namespace vorneth {

enum class InvalidationDomain { songs, song_notes, midi_inputs, mic, api, api_devices, telemetry };

inline constexpr std::initializer_list<InvalidationDomain> kAllDomains = {
    InvalidationDomain::songs,     InvalidationDomain::song_notes, InvalidationDomain::midi_inputs,
    InvalidationDomain::mic,       InvalidationDomain::api,        InvalidationDomain::api_devices,
    InvalidationDomain::telemetry,
};

std::string_view domain_name(InvalidationDomain domain);

// {"domains":[...]} with the names in the caller's order.
std::string invalidation_payload(std::initializer_list<InvalidationDomain> domains);

// Never fails towards the caller: a failed emit is logged as a warning.
void emit_invalidated(platform::AppHandle& app, std::initializer_list<InvalidationDomain> domains);

}  // namespace vorneth
