#pragma once
// The page's local API commands: the API's addresses, owner token and LAN state ("api_info"),
// the LAN switch ("api_set_lan"), pairing ("api_pair_device") and the paired devices
// ("api_list_devices", "api_revoke_device").
#include <nlohmann/json.hpp>

#include "app/api/local_api.h"
#include "app/commands/dispatcher.h"

namespace vorneth::commands {

// "api_info" inline; the other four as tasks.
void add_api_commands(CommandTable& table);

}  // namespace vorneth::commands
