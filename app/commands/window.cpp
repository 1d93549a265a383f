/*
 * Registers the commands behind the page's window buttons and its error reports. The window
 * commands act on the window the call came from and answer null, apart from the query, which
 * answers a boolean. An error report goes both to the log and to telemetry.
 */
#include "app/commands/window.h"

#include "app/telemetry/capture.h"
#include "base/log.h"

namespace vorneth::commands {
namespace {

constexpr std::string_view kTarget = "vorneth_app_lib::commands";

}  // namespace

void add_window_commands(CommandTable& table) {
    table["window_minimize"] = {Runs::inline_call, [](CommandCall& call) {
                                    call.window().minimize();
                                    return nlohmann::json();
                                }};
    table["window_toggle_maximize"] = {Runs::inline_call, [](CommandCall& call) {
                                           // Asks the window itself, so the toggle stays right
                                           // when it was maximized by other means than this
                                           // button.
                                           auto& window = call.window();
                                           if (window.is_maximized())
                                               window.unmaximize();
                                           else
                                               window.maximize();
                                           return nlohmann::json();
                                       }};
    table["window_close"] = {Runs::inline_call, [](CommandCall& call) {
                                 call.window().close();
                                 return nlohmann::json();
                             }};
    table["window_is_maximized"] = {Runs::inline_call,
                                    [](CommandCall& call) { return nlohmann::json(call.window().is_maximized()); }};
    table["client_error"] = {
        Runs::inline_call, [](CommandCall& call) {
            auto message = call.text("message");
            // Escaping keeps a message with line breaks on one log line.
            log::error(kTarget, "webview: {}", escape_control_characters(message));
            // Telemetry gets the unescaped message cut to its first 300 characters, while the log
            // keeps it whole.
            telemetry::capture_event("app_error", {{"kind", "webview"}, {"message", first_characters(message, 300)}});
            return nlohmann::json();
        }};
}

}  // namespace vorneth::commands
