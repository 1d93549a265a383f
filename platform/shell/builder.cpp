#include "platform/shell/builder.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/painting.h"

namespace vorneth::platform {

void Resolver::resolve(std::string json_text) {
    if (answered_.exchange(true)) return;
    deliver(true, std::move(json_text));
}

void Resolver::reject(std::string error_text) {
    if (answered_.exchange(true)) return;
    deliver(false,
            nlohmann::json(std::move(error_text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(std::function<void(AppHandle&)> hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

void Builder::run(AppContext context, RunEventHandler on_run_event) {
    Graphics graphics = choose_painting();
    // The desktop matches the window to its entry by this name (WM_CLASS, the Wayland application
    // id), and WebKit names its storage folders after it, whatever the executable is called.
    if (!context.product_name.empty()) g_set_prgname(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        log::error("vorneth_platform::shell", "no display: the window cannot open");
        log::flush(std::chrono::seconds(1));
        std::_Exit(101);
    }
    auto* shell = new GtkShell(std::move(context), std::move(plugins_), std::move(invoke_), std::move(on_run_event),
                               graphics, automation_from_environment());
    int code = shell->run_loop(std::move(setup_));
    log::flush(std::chrono::seconds(1));
    // The shell lives until the process ends; WebKit's helpers go with it.
    std::_Exit(code);
}

Automation automation_from_environment() {
    const char* value = std::getenv("VORNETH_WEBVIEW_AUTOMATION");
    return value && std::string_view(value) == "1" ? Automation::allowed : Automation::refused;
}

}  // namespace vorneth::platform
