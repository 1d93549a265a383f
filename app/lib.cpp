/*
 * Starts the application and hands the main thread to the platform's event loop. Logging and the
 * panic hook come first, then the plugins, the command dispatcher and the context are put
 * together, and the builder runs with them. Commands that block go to the runtime's pool, and run
 * events go to the exit handling along with its configuration. Anything thrown on the way ends in
 * one fatal exit.
 */
#include "app/lib.h"

#include <cstdlib>
#include <memory>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app/exit.h"
#include "app/panic_hook.h"
#include "app/runtime.h"
#include "app/setup.h"
#include "app/telemetry/commands.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/dialogs/dialogs.h"
#include "platform/folders.h"
#include "platform/opener/opener.h"
#include "platform/process/process.h"
#include "platform/window_state/window_state.h"
#include "web/page_assets.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = kLoggingTarget;
// The failure message in build_context_on_large_stack names this size too, so change both
// together.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// A folder that exists (made private when new), or nullopt when it cannot be had.
std::optional<std::filesystem::path> created(std::optional<std::filesystem::path> folder) {
    if (!folder) return std::nullopt;
    try {
        platform::create_private_folder(*folder);
        return folder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only names the folder and does not create it.
std::optional<std::filesystem::path> media_folder() {
    auto data = platform::data_folder();
    if (!data) return std::nullopt;
    return *data / "media";
}

void start_logging() {
    log::Config config;
    config.filter = log::filter_from_environment();
    config.folder = created(platform::log_folder());
    auto folder = log::init(std::move(config));
    // Reports the folder log::init returned and not the one asked for, so the line says "no log
    // file" when there is none.
    log::info(kTarget, "{}", start_line(folder));
}

// Task commands run on the runtime's blocking pool.
commands::BlockingPool blocking_pool() {
    return [](std::function<void()> work) { boost::asio::post(runtime().blocking_pool(), std::move(work)); };
}

// The new thread writes to locals of this function, and they are read only after the join, so they
// need no lock.
platform::AppContext build_context_on_large_stack() {
    std::optional<platform::AppContext> context;
    std::exception_ptr failure;
    NamedThread thread;
    try {
        thread = spawn_thread(
            "context",
            [&] {
                try {
                    context = generate_context();
                } catch (...) {
                    // An exception that left the thread's function would end the process, so it is
                    // carried out and handled after the join.
                    failure = std::current_exception();
                }
            },
            kContextStackBytes);
    } catch (const std::exception&) {
        fatal("unable to create thread with 8MiB stack");
    }
    thread.join();
    if (failure || !context) {
        std::fputs("the generated application context failed during creation\n", stderr);
        // std::_Exit runs no destructors or exit handlers, so waiting log lines have to be written
        // out here, within a bounded time.
        log::flush(kLogFlushBound);
        std::_Exit(101);
    }
    return std::move(*context);
}

ExitConfig exit_config() {
    ExitConfig config;
    // A function and not a path: the folder is looked up, and made if need be, when it is asked
    // for.
    config.window_state_folder = [] { return created(platform::window_state_folder()); };
    config.end_process = [](int code) { std::_Exit(code); };
    config.relaunch = [] { platform::restart_self(); };
    return config;
}

[[noreturn]] void start() {
    // First, so that the steps after it can already log.
    start_logging();
    install_panic_hook();

    platform::Builder builder;
    builder.plugin(platform::dialogs_plugin())
        .plugin(platform::opener_plugin())
        .plugin(platform::window_state_plugin([] { return created(platform::window_state_folder()); }))
        .setup(app_setup);
    // Shared with the handler below, which keeps the dispatcher alive for as long as the handler
    // itself exists.
    auto dispatcher = std::make_shared<commands::Dispatcher>(command_table(), blocking_pool());
    builder.invoke_handler([dispatcher](platform::InvokeCall call) { return dispatcher->dispatch(std::move(call)); });

    auto context = build_context_on_large_stack();
    auto config = exit_config();
    builder.run(std::move(context), [config](platform::AppHandle& app, const platform::RunEvent& event) {
        on_run_event(app, event, config);
    });
}

}  // namespace

// The build kind is fixed at compile time by NDEBUG.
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
    context.content_security_policy = kContentSecurityPolicy;
    context.page_scheme = "vorneth";
    context.assets = web::page_assets();
    // Passes the function itself, so the media folder is not looked up here.
    context.asset_scope = media_folder;
    return context;
}

commands::CommandTable command_table() {
    commands::CommandTable table;
    commands::add_window_commands(table);
    commands::add_log_commands(table);
    telemetry::add_telemetry_commands(table);
    return table;
}

// start does not return, so the only way out of the try block is an exception.
void run() {
    try {
        start();
    } catch (...) {
        exit_after_main_thread_fatal(std::current_exception());
    }
}

}  // namespace vorneth
