/*
 * Fills the command table with the entries through which the page reads and switches the local API
 * and manages its paired devices. The API's own state and the application state are both looked up
 * on each call, so the table holds neither. The LAN switch and the revocation first make their
 * change and then emit an invalidation, so whoever reads again on that signal finds the new state.
 */
#include "app/commands/api.h"

#include "app/api/discovery.h"
#include "app/api/lan.h"
#include "app/api/pairing.h"
#include "app/database/api_devices.h"
#include "app/library/invalidate.h"
#include "app/state.h"

namespace vorneth::commands {

namespace {

// Turns the failed lookup into a Rejection with a text fit for the page. "api_info" does its own
// lookup instead, because there a missing API is answered with null.
std::shared_ptr<api::ApiState> running_api(CommandCall& call) {
    try {
        return call.app().state<api::ApiState>();
    } catch (const std::exception&) {
        throw Rejection("The local API is not running");
    }
}

// An empty optional becomes JSON null, so the key stays present in the device's record.
nlohmann::ordered_json optional_json(const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json device_json(const ApiDevice& device) {
    nlohmann::ordered_json json;
    json["id"] = device.id;
    json["name"] = optional_json(device.name);
    json["createdAt"] = device.created_at;
    json["lastSeenAt"] = optional_json(device.last_seen_at);
    return json;
}

}  // namespace

void add_api_commands(CommandTable& table) {
    table["api_info"] = {Runs::inline_call, [](CommandCall& call) {
                             std::shared_ptr<api::ApiState> state;
                             try {
                                 state = call.app().state<api::ApiState>();
                             } catch (const std::exception&) {
                                 return nlohmann::ordered_json();  // no local API: nothing to show, no error
                             }
                             return api::api_info_json(*state);
                         }};
    table["api_set_lan"] = {Runs::task, [](CommandCall& call) {
                                // Read before the API is looked up, so a bad "on" is rejected
                                // first, whether or not the API runs.
                                const bool on = call.boolean("on");
                                auto state = running_api(call);
                                api::set_lan(state, on);
                                // If set_lan throws, this is skipped and the page gets only the
                                // rejection.
                                emit_invalidated(call.app(), {InvalidationDomain::api});
                                return api::api_info_json(*state);
                            }};
    table["api_pair_device"] = {
        Runs::task, [](CommandCall& call) { return api::pairing_result_json(api::api_pair_device(call.app())); }};
    table["api_list_devices"] = {Runs::task, [](CommandCall& call) {
                                     auto state = call.state<AppState>("state");
                                     // Starts as an array so that no devices gives [] and not
                                     // null.
                                     nlohmann::ordered_json devices = nlohmann::ordered_json::array();
                                     for (const auto& device : list_device_rows(*state->db)) {
                                         devices.push_back(device_json(device));
                                     }
                                     return devices;
                                 }};
    table["api_revoke_device"] = {Runs::task, [](CommandCall& call) {
                                      const std::string id = call.text("id");
                                      auto state = call.state<AppState>("state");
                                      // Needs only the database, so a device can be revoked while
                                      // the local API is not running.
                                      delete_device_row(*state->db, id);
                                      emit_invalidated(call.app(), {InvalidationDomain::api_devices});
                                      return nlohmann::ordered_json();
                                  }};
}

}  // namespace vorneth::commands
