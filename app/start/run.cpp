/*
 * Takes the process from main into the event loop and turns an exception that escapes the start
 * into exit code 101. Logging is set up first because the later steps report through it. The
 * builder then gets its plugins, the setup hook and the command dispatcher, and the context is
 * built on a separate thread and moved into the loop. A folder that cannot be had travels as
 * nullopt, so a missing log or window state folder does not by itself throw here.
 */
#include "app/start/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "app/commands/api.h"
#include "app/commands/input.h"
#include "app/commands/library.h"
#include "app/commands/notes.h"
#include "app/commands/player.h"
#include "app/commands/settings.h"
#include "app/commands/updater.h"
#include "app/commands/window.h"
#include "app/runtime/runtime.h"
#include "app/start/exit.h"
#include "app/start/fatal_signals.h"
#include "app/start/panic_hook.h"
#include "app/start/setup.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/dialogs/dialogs.h"
#include "platform/folders.h"
#include "platform/opener/opener.h"
#include "platform/process/process.h"
#include "platform/window_state/window_state.h"
#include "resources/icons/window_icon.h"
#include "web/page_assets.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = kLoggingTarget;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// A folder that exists (made private when new), or nullopt when it cannot be had.
std::optional<std::filesystem::path> created(std::optional<std::filesystem::path> folder) {
    // A folder the platform does not know and one that cannot be created both end as nullopt, so
    // callers have a single case to handle.
    if (!folder) return std::nullopt;
    try {
        platform::create_private_folder(*folder);
        return folder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Names the folder without creating it; with no data folder there is no media folder either.
std::optional<std::filesystem::path> media_folder() {
    auto data = platform::data_folder();
    if (!data) return std::nullopt;
    return *data / "media";
}

void init_logging() {
    log::Config config;
    config.filter = log::filter_from_environment();
    config.folder = created(platform::log_folder());
    auto folder = log::init(std::move(config));
    // Installed before the start line, so nothing from here on fails unreported.
    install_panic_hook();
    install_fatal_handlers();
    // config was moved into log::init, so the line uses the folder that call returned; nullopt is
    // printed as "no log file".
    log::info(kTarget, "{}", start_line(folder));
}

// Task commands run on the runtime's blocking pool.
commands::BlockingPool blocking_pool() {
    return [](std::function<void()> work) { runtime().post_blocking(std::move(work)); };
}

// The context-creation thread's body: the context, or what stopped its creation.
std::variant<platform::AppContext, std::exception_ptr> build_context_thread() {
    try {
        return generate_context();
    } catch (...) {
        // An exception cannot pass from a thread body to the thread that joins it, so it is
        // carried back as a value.
        return std::current_exception();
    }
}

// The new thread writes result through a reference, so the join must come before result is read
// and before this frame is left.
platform::AppContext context_from_thread() {
    std::optional<std::variant<platform::AppContext, std::exception_ptr>> result;
    NamedThread thread;
    try {
        thread = spawn_thread(
            "context", [&] { result = build_context_thread(); }, kContextStackBytes);
    } catch (const std::exception&) {
        fatal("unable to create thread with 8MiB stack");
    }
    thread.join();
    // result is empty when the body stored nothing and holds an exception_ptr when
    // generate_context threw; neither leaves a context to run with.
    if (!result || !std::holds_alternative<platform::AppContext>(*result)) {
        std::fputs("the generated application context failed during creation\n", stderr);
        // std::_Exit runs no destructors or atexit handlers, so queued log lines have to be
        // flushed before it.
        log::flush(kLogFlushBound);
        std::_Exit(101);
    }
    return std::get<platform::AppContext>(std::move(*result));
}

// The members are callables evaluated at exit, so the window state folder is looked up, and
// created if needed, only when it is asked for.
ExitConfig exit_config() {
    ExitConfig config;
    config.window_state_folder = [] { return created(platform::window_state_folder()); };
    config.end_process = [](int code) { std::_Exit(code); };
    config.relaunch = [] { platform::restart_self(); };
    config.install_update = [] { return install_staged_update(system_install_hooks()); };
    return config;
}

[[noreturn]] void start() {
    init_logging();

    platform::Builder builder;
    builder.plugin(platform::dialogs_plugin(grant_path, grant_save_path))
        .plugin(platform::opener_plugin())
        .plugin(platform::window_state_plugin([] { return created(platform::window_state_folder()); }))
        .setup(app_setup);
    // A std::function has to be copyable; through the shared_ptr every copy of the handler reaches
    // the same dispatcher and keeps it alive.
    auto dispatcher = std::make_shared<commands::Dispatcher>(command_table(), blocking_pool());
    builder.invoke_handler(
        [dispatcher](platform::InvokeCall call) { return dispatcher->dispatch_command(std::move(call)); });

    auto context = context_from_thread();
    auto config = exit_config();
    builder.run(std::move(context), [config](platform::AppHandle& app, const platform::RunEvent& event) {
        on_run_event(app, event, config);
    });
}

}  // namespace

std::string start_line(const std::optional<std::filesystem::path>& folder) {
#ifdef NDEBUG
    constexpr const char* kind = "release";
#else
    constexpr const char* kind = "debug";
#endif
    return fmt::format("vorneth {} starting ({}); logs in {}", kAppVersion, kind,
                       folder ? folder->string() : std::string("no log file"));
}

platform::AppContext generate_context() {
    platform::AppContext context;
    context.product_name = "vorneth";
    context.version = kAppVersion;
    context.icon = {resources::kWindowIconSize, resources::window_icon()};
    context.content_security_policy = kContentSecurityPolicy;
    context.page_scheme = "vorneth";
    context.assets = web::page_assets();
    // The function is handed over, not its result, so the folder is worked out when the scope is
    // asked for.
    context.asset_scope = media_folder;
    return context;
}

commands::CommandTable command_table() {
    commands::CommandTable table;
    commands::add_window_commands(table);
    commands::add_log_commands(table);
    telemetry::add_telemetry_commands(table);
    add_library_commands(table);
    add_notes_commands(table);
    add_player_commands(table);
    commands::add_input_commands(table);
    add_updater_commands(table, {system_install_hooks, [] { return created(platform::window_state_folder()); }});
    commands::add_api_commands(table);
    return table;
}

void run() {
    try {
        start();
    } catch (...) {
        // This call does not return either, which is what lets run be [[noreturn]].
        exit_after_main_thread_fatal(std::current_exception());
    }
}

}  // namespace vorneth
