#include "app/lib.h"

#include <cstdlib>
#include <memory>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "app/exit.h"
#include "app/setup.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/dialogs/dialogs.h"
#include "platform/opener/opener.h"
#include "platform/process/process.h"
#include "platform/window_state/window_state.h"
#include "web/page_assets.h"

namespace vorneth {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::logging";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// `$VARIABLE/app.vorneth.desktop`, or `~/<fallback>/app.vorneth.desktop` when it is unset.
std::optional<std::filesystem::path> xdg_app_folder(const char* variable, const char* fallback) {
    const char* base = std::getenv(variable);
    if (base && *base && std::filesystem::path(base).is_absolute()) return std::filesystem::path(base) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / fallback / kAppIdentifier;
}

std::optional<std::filesystem::path> created(std::optional<std::filesystem::path> folder) {
    if (!folder) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return std::nullopt;
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, error);
    return folder;
}

std::optional<std::filesystem::path> log_folder() {
    auto state = xdg_app_folder("XDG_STATE_HOME", ".local/state");
    return created(state ? std::optional(*state / "logs") : std::nullopt);
}

std::optional<std::filesystem::path> config_folder() { return created(xdg_app_folder("XDG_CONFIG_HOME", ".config")); }

std::optional<std::filesystem::path> media_folder() {
    auto data = xdg_app_folder("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    return *data / "media";
}

void start_logging() {
    log::Config config;
    config.filter = log::filter_from_environment();
    config.folder = log_folder();
    auto folder = log::init(std::move(config));
    log::info(kTarget, "{}", start_line(folder));
}

// Blocking work of the task commands.
commands::BlockingPool blocking_pool() {
    auto pool = std::make_shared<boost::asio::thread_pool>(4);
    return [pool](std::function<void()> work) { boost::asio::post(*pool, std::move(work)); };
}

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
        log::flush(kLogFlushBound);
        std::_Exit(101);
    }
    return std::move(*context);
}

ExitConfig exit_config() {
    ExitConfig config;
    config.window_state_folder = config_folder;
    config.end_process = [](int code) { std::_Exit(code); };
    config.relaunch = [] { platform::restart_self(); };
    return config;
}

[[noreturn]] void start() {
    start_logging();

    platform::Builder builder;
    builder.plugin(platform::dialogs_plugin())
        .plugin(platform::opener_plugin())
        .plugin(platform::window_state_plugin(config_folder))
        .setup(app_setup);
    auto dispatcher = std::make_shared<commands::Dispatcher>(command_table(), blocking_pool());
    builder.invoke_handler([dispatcher](platform::InvokeCall call) { return dispatcher->dispatch(std::move(call)); });

    auto context = build_context_on_large_stack();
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
    context.identifier = kAppIdentifier;
    context.content_security_policy = kContentSecurityPolicy;
    context.page_scheme = "vorneth";
    context.assets = web::page_assets();
    context.asset_scope = media_folder;
    return context;
}

commands::CommandTable command_table() {
    commands::CommandTable table;
    commands::add_window_commands(table);
    commands::add_log_commands(table);
    return table;
}

void run() {
    try {
        start();
    } catch (...) {
        report_fatal(std::current_exception());
        log::flush(kLogFlushBound);
        std::_Exit(101);
    }
}

}  // namespace vorneth
