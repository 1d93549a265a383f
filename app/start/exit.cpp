#include "app/start/exit.h"

#include <atomic>
#include <cmath>

#include "app/api/discovery.h"
#include "app/api/local_api.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/send.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/window_state/window_state.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::exit";

std::atomic<bool> exit_once{false};
// Devices forget the LAN server at once instead of after the records' lifetimes.
constexpr std::chrono::milliseconds kAdvertisementWithdrawBound{200};

nlohmann::json finite_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

// The library as the setup hook opened it; null when the start ended before.
SharedDatabase library_of(const platform::AppHandle& app) {
    try {
        return app_state(app)->db;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Leaves one file behind, its log folded in, rather than a log the next start must replay.
void close_library(const SharedDatabase& db) {
    if (!db) return;
    try {
        db->close_for_exit();
    } catch (const std::exception& error) {
        log::warn(kTarget, "exit: library not closed: {}", error_text(error));
    }
}

}  // namespace

nlohmann::json app_closed_properties(const std::shared_ptr<telemetry::TelemetryState>& state,
                                     std::chrono::steady_clock::time_point now) {
    double session_min = 0;
    double played_min = 0;
    if (state) {
        session_min = std::chrono::duration<double>(now - state->started_at()).count() / 60.0;
        played_min = static_cast<double>(state->played_ms(now)) / 60000.0;
    }
    return {{"session_min", finite_or_null(session_min)}, {"played_min", finite_or_null(played_min)}};
}

void on_run_event(platform::AppHandle& app, const platform::RunEvent& event, const ExitConfig& config) {
    if (event.kind != platform::RunEvent::Kind::exit_requested) return;
    bool restart = event.code == platform::AppHandle::kRestartCode;
    // A restart is held back too: the exit thread relaunches only after the work below is done,
    // so two instances never hold the database at once.
    event.prevent_exit();
    if (exit_once.exchange(true)) return;

    platform::save_window_state(app, config.window_state_folder ? config.window_state_folder() : std::nullopt);
    for (auto& window : app.windows()) {
        try {
            window->hide();
        } catch (const std::exception&) {
        }
    }
    telemetry::capture_event("app_closed",
                             app_closed_properties(telemetry::telemetry_state(), std::chrono::steady_clock::now()));
    // No new API requests once the windows are gone; those in progress may still be answered.
    auto api = api::stop_local_api(app, kApiStopBound);
    spawn_thread("exit", [restart, config, api, db = library_of(app)] {
        api::wait_local_api_stopped(api, kApiStopBound);
        close_library(db);
        exit_thread_main(restart, config);
    });
}

void exit_thread_main(bool restart, const ExitConfig& config) {
    telemetry::flush_telemetry(kAnalyticsFlushBound);
    api::withdraw_advertisement(kAdvertisementWithdrawBound);
    const InstallOutcome outcome = config.install_update ? config.install_update() : InstallOutcome{};
    log::info(kTarget, "exit: {}", debug_text(outcome));
    log::flush(kLogFlushBound);
    if (restart) config.relaunch();
    config.end_process(0);
}

}  // namespace vorneth
