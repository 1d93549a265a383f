/*
 * Keeps window geometry and zoom in a JSON file, through a plugin that restores a window on
 * creation and saves it on closing, and a function that saves the open windows at once. Both ways
 * of saving go through save_windows(), which reads the file, replaces the entries of the given
 * windows and writes the whole map back. Nothing is cached between calls: the file is read anew
 * for each restore and save.
 */
#include "platform/window_state/window_state.h"

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"

namespace vorneth::platform {
namespace {

constexpr std::string_view kTarget = "vorneth_platform::window_state";

SavedWindow snapshot(const Window& window) {
    SavedWindow saved;
    saved.maximized = window.is_maximized();
    saved.size = window.inner_size();
    saved.position = window.outer_position();
    // A window that is not Zoomable keeps the default zoom.
    if (const auto* zoomable = dynamic_cast<const Zoomable*>(&window)) saved.zoom = zoomable->zoom();
    return saved;
}

void save_windows(const std::vector<const Window*>& windows, const std::filesystem::path& folder) {
    auto file = folder / kWindowStateFile;
    // Starting from the file keeps the entries of windows that are not in the list.
    auto saved = read_window_state(file);
    for (const Window* window : windows) {
        auto entry = snapshot(*window);
        // A maximized window keeps the size it returns to when restored.
        if (entry.maximized && saved.contains(window->label())) {
            // With 1280 x 800 on file, a window maximized to 1920 x 1080 leaves 1280 x 800 there.
            // Without an earlier entry the maximized size is stored.
            entry.size = saved[window->label()].size;
            entry.position = saved[window->label()].position;
        }
        saved[window->label()] = entry;
    }
    try {
        write_window_state(file, saved);
    } catch (const std::exception& error) {
        // Logged rather than passed on, so a failed write does not interrupt the closing or exit
        // that asked for it.
        log::warn(kTarget, "window state not saved: {}", error_text(error));
    }
}

class WindowStatePlugin : public Plugin {
public:
    explicit WindowStatePlugin(std::function<std::optional<std::filesystem::path>()> folder)
        : folder_(std::move(folder)) {}
    std::string name() const override { return "window-state"; }

    void window_created(AppHandle&, Window& window) override {
        auto folder = folder_();
        if (!folder) return;
        auto saved = read_window_state(*folder / kWindowStateFile);
        auto found = saved.find(window.label());
        if (found == saved.end()) return;
        const auto& entry = found->second;
        // A size that is not positive is skipped and the rest still applied. Size and position go
        // in before maximize(), while the window is not yet maximized by this restore.
        if (entry.size.width > 0 && entry.size.height > 0) window.set_inner_size(entry.size);
        window.set_outer_position(entry.position);
        if (entry.maximized) window.maximize();
        if (auto* zoomable = dynamic_cast<Zoomable*>(&window)) zoomable->set_zoom(entry.zoom);
    }

    void window_closing(AppHandle&, Window& window) override {
        auto folder = folder_();
        if (folder) save_windows({&window}, *folder);
    }

private:
    std::function<std::optional<std::filesystem::path>()> folder_;
};

}  // namespace

std::map<std::string, SavedWindow> read_window_state(const std::filesystem::path& file) {
    std::map<std::string, SavedWindow> windows;
    std::ifstream in(file);
    if (!in) return windows;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which is no object and
    // so ends as an empty map.
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object()) return windows;
    for (const auto& [label, entry] : json.items()) {
        if (!entry.is_object()) continue;
        try {
            SavedWindow saved;
            // at() throws for a missing key and get() for a text in place of a number, and either
            // drops the entry. zoom is looked up with find(), so its absence does not.
            saved.size = {entry.at("width").get<int>(), entry.at("height").get<int>()};
            saved.position = {entry.at("x").get<int>(), entry.at("y").get<int>()};
            saved.maximized = entry.at("maximized").get<bool>();
            auto zoom = entry.find("zoom");
            if (zoom != entry.end() && zoom->is_number()) saved.zoom = sane_zoom(zoom->get<double>());
            windows[label] = saved;
        } catch (const nlohmann::json::exception&) {
            // A damaged entry is forgotten; the window opens at its defaults.
        }
    }
    return windows;
}

void write_window_state(const std::filesystem::path& file, const std::map<std::string, SavedWindow>& windows) {
    // An explicit object, so that an empty map is written as {} and not as null.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [label, saved] : windows) {
        json[label] = {{"width", saved.size.width}, {"height", saved.size.height},  {"x", saved.position.x},
                       {"y", saved.position.y},     {"maximized", saved.maximized}, {"zoom", saved.zoom}};
    }
    std::error_code error;
    // An error is not raised here; a folder that is still missing makes the write below fail.
    std::filesystem::create_directories(file.parent_path(), error);
    write_file_atomically(file, json.dump(2) + "\n");
}

std::unique_ptr<Plugin> window_state_plugin(std::function<std::optional<std::filesystem::path>()> folder) {
    return std::make_unique<WindowStatePlugin>(std::move(folder));
}

void save_window_state(AppHandle& app, const std::optional<std::filesystem::path>& folder) {
    if (!folder) return;
    std::vector<const Window*> open;
    // Kept in a local so the window handles outlive the raw pointers collected from them.
    auto windows = app.windows();
    for (const auto& window : windows) open.push_back(window.get());
    save_windows(open, *folder);
}

}  // namespace vorneth::platform
