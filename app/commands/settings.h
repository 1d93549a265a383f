#pragma once
// The commands of the settings page: the analytics switch and the log folder.
#include "app/commands/dispatcher.h"
#include "platform/shell/app_handle.h"

namespace vorneth::telemetry {

// "telemetry_enabled": false until the analytics settings are loaded.
bool telemetry_enabled_command();

// "telemetry_set_enabled": switches and saves when the settings are loaded; the page is told
// that "telemetry" changed in every case.
void telemetry_set_enabled_command(platform::AppHandle& app, bool on);

// Adds "telemetry_enabled" and "telemetry_set_enabled" ("on": boolean), both inline.
void add_telemetry_commands(commands::CommandTable& table);

}  // namespace vorneth::telemetry

namespace vorneth::commands {

// "open_logs": opens the log folder with its default program and answers its path.
void add_log_commands(CommandTable& table);

}  // namespace vorneth::commands
