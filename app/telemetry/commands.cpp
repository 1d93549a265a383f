/*
 * Puts the analytics switch into the command table under two names, one to read it and one to
 * change it. A change is stored before it is announced, so a listener that reads back on the
 * announcement gets the new value.
 */
#include "app/telemetry/commands.h"

#include "app/invalidate.h"
#include "app/telemetry/settings.h"

namespace vorneth::telemetry {

bool telemetry_enabled_command() { return is_telemetry_enabled(); }

void telemetry_set_enabled_command(platform::AppHandle& app, bool on) {
    if (auto state = telemetry_state()) state->set_enabled(on);
    // Sent even when no state is published; reading the switch then still gives false.
    emit_invalidated(app, {InvalidationDomain::telemetry});
}

void add_telemetry_commands(commands::CommandTable& table) {
    using commands::CommandCall;
    using commands::Runs;
    table["telemetry_enabled"] = {Runs::inline_call,
                                  [](CommandCall&) { return nlohmann::json(telemetry_enabled_command()); }};
    table["telemetry_set_enabled"] = {Runs::inline_call, [](CommandCall& call) {
                                          telemetry_set_enabled_command(call.app(), call.boolean("on"));
                                          return nlohmann::json();
                                      }};
}

}  // namespace vorneth::telemetry
