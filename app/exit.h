#pragma once
// The exit path: the first request to exit or restart saves the window state, hides the windows
// and hands the rest to a short-lived exit thread, which ends the process (or relaunches it for a
// restart) once the remaining work is done. Later requests are only held back.
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/shell/builder.h"

namespace vorneth {

struct ExitConfig {
    std::function<std::optional<std::filesystem::path>()> window_state_folder;
    // Ends the process; replaced by tests.
    std::function<void(int code)> end_process;
    std::function<void()> relaunch;
};

// The run-event handler; runs on the main thread.
void on_run_event(platform::AppHandle& app, const platform::RunEvent& event, const ExitConfig& config);

// The exit thread's work; never returns when `config.end_process` does not.
void exit_thread_main(bool restart, const ExitConfig& config);

// How long the log queue may take to reach the file before the process ends.
inline constexpr std::chrono::milliseconds kLogFlushBound{500};

}  // namespace vorneth
