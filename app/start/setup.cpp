#include "app/start/setup.h"

#include "app/api/local_api.h"
#include "app/commands/library.h"
#include "app/input/mic.h"
#include "app/input/midi.h"
#include "app/library/invalidate.h"
#include "app/player/player_state.h"
#include "app/start/library_open.h"
#include "app/start/run.h"
#include "app/start/welcome.h"
#include "app/start/window_events.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/send.h"
#include "app/telemetry/settings.h"
#include "app/telemetry/task.h"
#include "app/updater/check.h"
#include "app/updater/state.h"
#include "base/log.h"
#include "platform/folders.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::setup";
constexpr std::chrono::seconds kBootReportBound{3};

// Shown only once the page has loaded, so the user never sees an empty frame.
void show_on_page_load(platform::Window& window) {
    try {
        window.show();
        window.set_focus();
        log::debug(kTarget, "main window shown");
        note_main_window_shown();
    } catch (const std::exception& error) {
        log::error(kTarget, "main window could not be shown: {}", error_text(error));
    }
}

// A failure here stops the start; it is reported to the analytics first.
template <typename Build>
auto reported_at_boot(Build build) {
    try {
        return build();
    } catch (const std::exception& error) {
        telemetry::capture_event("app_error", {{"kind", "boot"}, {"message", error_text(error)}});
        telemetry::flush_telemetry(kBootReportBound);
        throw;
    }
}

// Opened before the window, so that a library that cannot be opened is explained in a dialog of
// its own, with no half-started page behind it. Without a data folder the state fails as before.
SharedDatabase open_library_before_window() {
    const auto data = platform::data_folder();
    if (!data) return nullptr;
    platform::create_private_folder(*data);
    return open_library_or_ask(*data / kLibraryFileName, ask_about_library_in_dialog, local_date_today());
}

std::shared_ptr<AppState> build_state(platform::AppHandle& app, SharedDatabase library) {
    AppStateSources sources = platform_app_state_sources();
    sources.library = std::move(library);
    sources.player_changed = [](platform::AppHandle& app, const PlayerState& snapshot) {
        emit_player_state(app, snapshot);
        telemetry::note_player_changed();
    };
    return build_app_state(app, std::move(sources));
}

std::size_t count_songs(Database& db) {
    try {
        return list_songs_query(db).size();
    } catch (const std::exception&) {
        return 0;
    }
}

// "os" carries the Linux value where the start report of the Windows build said "windows".
void report_start(AppState& state, bool first_launch) {
    telemetry::capture_event("app_opened", {{"first_launch", first_launch},
                                            {"songs", count_songs(*state.db)},
                                            {"$set", {{"version", kAppVersion}, {"os", "linux"}}}});
}

}  // namespace

platform::WindowSettings main_window_settings() {
    platform::WindowSettings settings;
    settings.label = "main";
    settings.title = "vorneth";
    settings.page = "index.html";
    settings.inner_size = {1280, 800};
    settings.min_inner_size = {900, 600};
    settings.visibility = platform::Visibility::hidden;
    settings.background = {9, 9, 13, 255};
    settings.decorations = platform::Decorations::none;
    settings.on_page_load = show_on_page_load;
    return settings;
}

void app_setup(platform::AppHandle& app) {
    // Without a data folder analytics stay off for the whole run. Set up first, so that a library
    // that stops the start is reported too.
    telemetry::setup_telemetry(platform::data_folder());
    auto library = reported_at_boot(open_library_before_window);

    auto window = app.create_window(main_window_settings());
    register_window_event_handler(app, *window, query_maximized(*window));
    grant_dropped_paths(app);

    auto state = reported_at_boot([&] { return build_state(app, std::move(library)); });
    const bool first_launch = record_running_version(state->data_dir, kAppVersion);
    if (first_launch) open_welcome_page();
    report_start(*state, first_launch);
    telemetry::start_telemetry_task(state->player);
    app.manage(state);
    app.manage(midi::start_midi(app, state->player));
    app.manage(mic::start_mic(app, state->models_dir, state->player));
    start_update_check_loop(app);

    // A local API that cannot start leaves the rest of the program running.
    api::start_local_api(app);
    emit_invalidated(app, kAllDomains);
}

}  // namespace vorneth
