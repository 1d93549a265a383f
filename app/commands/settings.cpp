/*
 * Answers and changes the analytics switch and opens the log folder, all as inline commands. The
 * analytics work sits in two free functions, and their table entries only unpack the argument and
 * wrap the answer. Changing the switch announces the change last, so a page that asks again on
 * that event reads the value already set.
 */
#include "app/commands/settings.h"

#include "app/library/invalidate.h"
#include "app/telemetry/settings.h"
#include "base/log.h"
#include "platform/opener/opener.h"

namespace vorneth::telemetry {

bool telemetry_enabled_command() { return is_telemetry_enabled(); }

void telemetry_set_enabled_command(platform::AppHandle& app, bool on) {
    // Without loaded settings there is nothing to switch, but the event still goes out, so the
    // page can read back the value that really holds.
    if (auto state = telemetry_state()) state->set_enabled(on);
    emit_invalidated(app, {InvalidationDomain::telemetry});
}

void add_telemetry_commands(commands::CommandTable& table) {
    using commands::CommandCall;
    using commands::Runs;
    table["telemetry_enabled"] = {Runs::inline_call,
                                  [](CommandCall&) { return nlohmann::json(telemetry_enabled_command()); }};
    table["telemetry_set_enabled"] = {Runs::inline_call, [](CommandCall& call) {
                                          telemetry_set_enabled_command(call.app(), call.boolean("on"));
                                          // A default-made JSON value is null, the answer of a
                                          // command with nothing to tell.
                                          return nlohmann::json();
                                      }};
}

}  // namespace vorneth::telemetry

namespace vorneth::commands {

void add_log_commands(CommandTable& table) {
    table["open_logs"] = {Runs::inline_call, [](CommandCall&) {
                              auto folder = log::log_dir();
                              // Thrown before the opener is called, so without a folder nothing is
                              // opened.
                              if (!folder) throw Rejection("no log file");
                              // If opening throws, the path below is not answered.
                              platform::open_path(*folder);
                              return nlohmann::json(folder->string());
                          }};
}

}  // namespace vorneth::commands
