#pragma once
// Saves and restores each window's size, position, maximized state and page zoom in
// ".window-state.json" of a folder, keyed by the window's label. Visibility and decorations are
// never restored.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/builder.h"
#include "platform/shell/zoom.h"

namespace vorneth::platform {

struct SavedWindow {
    WindowSize size;
    WindowPosition position;
    bool maximized = false;
    double zoom = kDefaultZoom;
};

inline constexpr const char* kWindowStateFile = ".window-state.json";

// An unreadable or malformed file reads as no saved windows; an entry without a sane zoom (a file
// from before zoom was kept) keeps its other fields at 100 %.
std::map<std::string, SavedWindow> read_window_state(const std::filesystem::path& file);
// Written to a temporary file beside it and renamed. Throws Error on failure.
void write_window_state(const std::filesystem::path& file, const std::map<std::string, SavedWindow>& windows);

// Restores each window when it is created and saves it when it closes; the folder is resolved
// when needed (nullopt: nothing is restored or saved).
std::unique_ptr<Plugin> window_state_plugin(std::function<std::optional<std::filesystem::path>()> folder);

// Saves every open window now (before an exit or a restart). Failures are logged.
void save_window_state(AppHandle& app, const std::optional<std::filesystem::path>& folder);

}  // namespace vorneth::platform
