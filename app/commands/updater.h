#pragma once
// The page's updater commands: "updater_state" (the whole status), "updater_check" (an announced
// check in the background) and "updater_install" (install what is staged, or simply restart).
#include <filesystem>
#include <functional>
#include <optional>

#include "app/commands/dispatcher.h"
#include "app/updater/install.h"

namespace vorneth {

struct UpdaterCommandConfig {
    std::function<InstallHooks()> install_hooks;
    std::function<std::optional<std::filesystem::path>()> window_state_folder;
};

void add_updater_commands(commands::CommandTable& table, UpdaterCommandConfig config);

}  // namespace vorneth
