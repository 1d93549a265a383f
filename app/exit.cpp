#include "app/exit.h"

#include <atomic>

#include "base/log.h"
#include "base/thread.h"
#include "platform/window_state/window_state.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::exit";

std::atomic<bool> exit_once{false};

}  // namespace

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
    spawn_thread("exit", [restart, config] { exit_thread_main(restart, config); });
}

void exit_thread_main(bool restart, const ExitConfig& config) {
    log::info(kTarget, "exit: {}", "NoUpdate");
    log::flush(kLogFlushBound);
    if (restart) config.relaunch();
    config.end_process(0);
}

}  // namespace vorneth
