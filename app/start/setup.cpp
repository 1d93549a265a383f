#include "app/start/setup.h"

#include "app/api/local_api.h"
#include "app/commands/library.h"
#include "app/input/mic.h"
#include "app/input/midi.h"
#include "app/library/invalidate.h"
#include "app/player/player_state.h"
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

// A failed state stops the start; the failure is reported to the analytics first.
std::shared_ptr<AppState> build_state_or_report(platform::AppHandle& app) {
    try {
        AppStateSources sources = platform_app_state_sources();
        sources.player_changed = emit_player_state;
        return build_app_state(app, std::move(sources));
    } catch (const std::exception& error) {
        telemetry::capture_event("app_error", {{"kind", "boot"}, {"message", error_text(error)}});
        telemetry::flush_telemetry(kBootReportBound);
        throw;
    }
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
    auto window = app.create_window(main_window_settings());
    register_window_event_handler(app, *window, query_maximized(*window));
    grant_dropped_paths(app);

    // Without a data folder analytics stay off for the whole run.
    telemetry::setup_telemetry(platform::data_folder());

    auto state = build_state_or_report(app);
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
