#pragma once
// Where the program keeps its files on a Linux desktop, after the XDG base-directory rules, and
// where it finds the resources installed with it.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vorneth::platform {

inline constexpr std::string_view kAppIdentifier = "app.vorneth.desktop";

// Each folder below is resolved only; nothing is created. nullopt when neither the XDG variable
// (set, non-empty and absolute) nor HOME gives a base.
// $XDG_DATA_HOME/app.vorneth.desktop, default ~/.local/share/app.vorneth.desktop.
std::optional<std::filesystem::path> data_folder();
// $XDG_STATE_HOME/app.vorneth.desktop/logs, default ~/.local/state/app.vorneth.desktop/logs.
std::optional<std::filesystem::path> log_folder();
// $XDG_CONFIG_HOME/app.vorneth.desktop, default ~/.config/app.vorneth.desktop.
std::optional<std::filesystem::path> window_state_folder();

// Creates `folder` and every missing parent, each new one readable by its owner only (0700);
// folders that exist are left as they are. Throws Error naming the folder with the OS error.
void create_private_folder(const std::filesystem::path& folder);

// The running program's executable (/proc/self/exe).
std::filesystem::path executable_path();

// VORNETH_RESOURCES_DIR when set (tests and development runs), else the first existing of
// "resources" beside the executable and "../share/vorneth/resources" from the executable's
// folder. Throws Error when none exists.
std::filesystem::path resource_folder();
// The same search from a given executable, ignoring the override.
std::filesystem::path resource_folder_for(const std::filesystem::path& executable);

}  // namespace vorneth::platform
