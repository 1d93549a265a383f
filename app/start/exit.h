#pragma once
// The exit path: the first request to exit or restart saves the window state, hides the windows
// and hands the rest to a short-lived exit thread, which ends the process (or relaunches it for a
// restart) once the remaining work is done. Later requests are only held back.
#include <filesystem>
#include <functional>
#include <optional>

#include "app/telemetry/settings.h"
#include "app/updater/install.h"
#include "platform/shell/builder.h"

namespace vorneth {

struct ExitConfig {
    std::function<std::optional<std::filesystem::path>()> window_state_folder;
    // Ends the process; replaced by tests.
    std::function<void(int code)> end_process;
    std::function<void()> relaunch;
    // Installs a staged update; starting an installer ends the process inside it. Unset: nothing
    // is installed.
    std::function<InstallOutcome()> install_update;
};

// "app_closed"'s properties: minutes since start and minutes of playing (0 without analytics
// state; null when not finite).
nlohmann::json app_closed_properties(const std::shared_ptr<telemetry::TelemetryState>& state,
                                     std::chrono::steady_clock::time_point now);

// The run-event handler; runs on the main thread.
void on_run_event(platform::AppHandle& app, const platform::RunEvent& event, const ExitConfig& config);

// The exit thread's work; never returns when `config.end_process` does not.
void exit_thread_main(bool restart, const ExitConfig& config);

inline constexpr std::chrono::seconds kAnalyticsFlushBound{3};
// How long API requests in progress at exit may take to be answered.
inline constexpr std::chrono::milliseconds kApiStopBound{1000};
// How long the log queue may take to reach the file before the process ends.
inline constexpr std::chrono::milliseconds kLogFlushBound{500};

}  // namespace vorneth
