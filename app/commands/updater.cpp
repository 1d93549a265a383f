/*
 * Registers the updater commands as thin, inline entries over the updater's shared status and its
 * install and check functions. What depends on the surroundings comes in through config.
 */
#include "app/commands/updater.h"

#include "app/updater/check.h"
#include "app/updater/state.h"

namespace vorneth {

void add_updater_commands(commands::CommandTable& table, UpdaterCommandConfig config) {
    using commands::CommandCall;
    using commands::Runs;
    table["updater_state"] = {Runs::inline_call, [](CommandCall&) {
                                  // The lock lives in a temporary that ends with this statement,
                                  // so the JSON is built from the copy without holding up other
                                  // users of the status.
                                  UpdaterStatus copy = lock_updater_state().status;
                                  return nlohmann::ordered_json::parse(updater_state_json(copy));
                              }};
    table["updater_check"] = {Runs::inline_call, [](CommandCall& call) {
                                  updater_check_task(call.app());
                                  return nlohmann::ordered_json();
                              }};
    // Holds its own copy of config, and asks both functions anew on every install.
    table["updater_install"] = {Runs::inline_call, [config](CommandCall& call) {
                                    install_and_restart(call.app(), config.install_hooks(),
                                                        config.window_state_folder());
                                    return nlohmann::ordered_json();
                                }};
}

}  // namespace vorneth
