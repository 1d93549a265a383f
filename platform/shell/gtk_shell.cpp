/*
 * Runs the application on the GTK main loop: it serves the page and asset schemes to WebKit,
 * carries messages between page and program, and decides when the process ends. Page messages
 * enter at handle_page_message and go to a shell operation or the command handler; the answer
 * travels back through a WindowResolver. Events, replies and exit calls pass through MainQueue,
 * which runs them in posting order on the main loop. The window list has its own mutex because
 * other threads may read it. Signals, exit calls and the closing of the last window meet in
 * request_exit, which can stop the loop.
 */
#include "platform/shell/gtk_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/process/process.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/gtk_window.h"
#include "platform/shell/page_message.h"

namespace vorneth::platform {
namespace {

constexpr std::string_view kTarget = "vorneth_platform::shell";
constexpr const char* kAssetScheme = "asset";
// Logout and shutdown (SIGTERM, SIGHUP) and Ctrl+C in a terminal (SIGINT).
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// GLib passes a signal callback a single pointer, so this bundles the shell with the signal
// number.
struct SignalRoute {
    GtkShell* shell;
    int number;
};

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers with status 200. A `size` of -1 means the length is unknown, and an empty `policy` sends
// no policy header. The caller keeps its own reference to `stream` and must release it afterwards.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, std::string_view type,
            const std::string& policy) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // The headers replace what the response said about its type, so they say it again.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of `headers`, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const auto& context = shell->context();
    const char* path = webkit_uri_scheme_request_get_path(request);
    log::trace(kTarget, "serve {}", path);
    const EmbeddedAsset* asset = find_asset(context.assets, path);
    if (!asset) return refuse(request, G_IO_ERROR_NOT_FOUND, "not found");
    std::string body;
    try {
        body = decompress_asset(*asset);
    } catch (const std::exception& error) {
        log::error(kTarget, "{}", error_text(error));
        return refuse(request, G_IO_ERROR_FAILED, "damaged asset");
    }
    auto size = static_cast<gint64>(body.size());
    // WebKit may read the stream after this function has returned, so the body moves to the heap
    // and is deleted when the last reference to the GBytes goes.
    auto* copy = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    // The type comes from the asset's own path, not the requested one: "/" finds "/index.html" and
    // is therefore sent as text/html.
    finish(request, stream, size, mime_type_for(asset->path), context.content_security_policy);
    g_object_unref(stream);
}

// The scope is asked for anew on each request, so a changed folder applies from the next one. No
// scope, a host other than localhost and a path that does not resolve all get the same refusal.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    auto scope = shell->context().asset_scope ? shell->context().asset_scope() : std::nullopt;
    // This flag leaves the escapes in the path, so the only decoding is the one in
    // resolve_asset_request.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return refuse(request, G_IO_ERROR_INVALID_ARGUMENT, "bad address");
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    auto file = (scope && host == "localhost") ? resolve_asset_request(*scope, path) : std::nullopt;
    if (!file) {
        log::warn(kTarget, "asset request refused");
        return refuse(request, G_IO_ERROR_PERMISSION_DENIED, "refused");
    }
    GFile* gfile = g_file_new_for_path(file->c_str());
    GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
    g_object_unref(gfile);
    if (!stream) return refuse(request, G_IO_ERROR_NOT_FOUND, "not found");
    std::error_code error;
    auto size = std::filesystem::file_size(*file, error);
    finish(request, G_INPUT_STREAM(stream), error ? -1 : static_cast<gint64>(size), mime_type_for(file->string()), "");
    g_object_unref(stream);
}

// Every window of the program, its file dialogs included, shows the icon.
void set_default_icon(const IconPixels& icon) {
    if (icon.rgba.empty()) return;
    // A negative size becomes 0 and is refused below instead of wrapping to a huge unsigned
    // number.
    const auto side = static_cast<std::size_t>(std::max(icon.size, 0));
    // A 16 px icon needs exactly 16 * 16 * 4 = 1024 bytes; with fewer, the pixbuf would read past
    // the end.
    if (side == 0 || icon.rgba.size() != side * side * 4) {
        log::warn(kTarget, "window icon of {} bytes is no {} px square: not shown", icon.rgba.size(), icon.size);
        return;
    }
    // The pixbuf borrows the pixels without copying them, which is why no free function is given
    // and the buffer must outlive the icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                                                 icon.size * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

// A fatal error on the main thread: reported through the hook, then the process ends.
[[noreturn]] void end_after_fatal(const std::exception_ptr& error) {
    report_fatal(error);
    // _Exit runs no destructors or exit handlers, so the log has to be flushed explicitly first.
    log::flush(std::chrono::seconds(1));
    std::_Exit(101);
}

// For id 7, ok true and the body null this gives {"kind":"reply","id":7,"ok":true,"value":null}.
// The body is inserted unescaped, so a caller must pass valid JSON.
std::string reply_message(std::uint64_t id, bool ok, const std::string& body) {
    // `body` is JSON text (a value, or a JSON string holding the error text).
    return fmt::format(R"({{"kind":"reply","id":{},"ok":{},"{}":{}}})", id, ok ? "true" : "false",
                       ok ? "value" : "error", body);
}

// Carries the answer to one page call back to its window. An answer may come from any thread, so
// delivery is posted to the main loop. The weak pointer lets the window go away in the meantime,
// in which case the answer is dropped; the shell is held by reference and must outlive the
// resolver.
class WindowResolver : public Resolver {
public:
    WindowResolver(GtkShell& shell, std::weak_ptr<GtkWebWindow> window, std::uint64_t id)
        : shell_(shell), window_(std::move(window)), id_(id) {}

protected:
    void deliver(bool ok, std::string body) override {
        auto message = reply_message(id_, ok, body);
        shell_.post([window = window_, message = std::move(message)] {
            if (auto target = window.lock()) target->deliver(message);
        });
    }

private:
    GtkShell& shell_;
    std::weak_ptr<GtkWebWindow> window_;
    std::uint64_t id_;
};

}  // namespace

void MainQueue::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    // One idle source drains the whole queue, so another is added only when none is pending or
    // running.
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

int MainQueue::drain(void* data) {
    auto* self = static_cast<MainQueue*>(data);
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) {
                // Cleared under the same lock as the empty check. Otherwise work posted between
                // the two would see a source still scheduled and wait in the queue with nothing to
                // run it.
                self->scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            work = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        // Runs without the lock, so the work may itself post; what it adds is handled by this same
        // loop.
        work();
    }
}

GtkShell::GtkShell(AppContext context, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler invoke,
                   RunEventHandler on_run_event, Graphics graphics, Automation automation)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      invoke_(std::move(invoke)),
      on_run_event_(std::move(on_run_event)),
      graphics_(graphics),
      automation_(automation) {
    // merge keeps an entry that is already there, so the first of two plugins offering one name
    // wins. The assignments below replace plugin entries of the same name.
    for (auto& plugin : plugins_) operations_.merge(plugin->operations());
    operations_["app.version"] = [this](const nlohmann::json&, Window&, std::shared_ptr<Resolver> resolver) {
        resolver->resolve(nlohmann::json(context_.version).dump());
    };
    // The page sizes its effects to what the machine draws with.
    operations_["app.graphics"] = [this](const nlohmann::json&, Window&, std::shared_ptr<Resolver> resolver) {
        resolver->resolve(nlohmann::json(graphics_name(graphics_)).dump());
    };
    operations_["window.start_dragging"] = [](const nlohmann::json&, Window& window,
                                              std::shared_ptr<Resolver> resolver) {
        window.start_dragging();
        resolver->resolve("null");
    };
    operations_["window.toggle_maximize"] = [](const nlohmann::json&, Window& window,
                                               std::shared_ptr<Resolver> resolver) {
        if (window.is_maximized())
            window.unmaximize();
        else
            window.maximize();
        resolver->resolve("null");
    };
    if (automation_ == Automation::allowed) {
        // Lets an end-to-end test send an event down the same road as the backend's events.
        operations_["automation.emit"] = [this](const nlohmann::json& args, Window&,
                                                std::shared_ptr<Resolver> resolver) {
            // A missing key makes `at` throw, which run_operation turns into a rejection.
            emit(args.at("event").get<std::string>(), args.at("payload").dump());
            resolver->resolve("null");
        };
    }
}

// States go while the queue and window list still exist, because threads joined by their teardown
// may still call emit.
GtkShell::~GtkShell() { release_states(); }

// WebKit keeps `this` as callback data, so the shell must outlive the web context. Registering a
// scheme as secure keeps WebKit from treating its content as insecure. Downloads are cancelled as
// soon as they start.
void GtkShell::register_schemes() {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_web_context_register_uri_scheme(web_context_, context_.page_scheme.c_str(), serve_page, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, context_.page_scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, serve_asset, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    g_signal_connect(
        web_context_, "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
        nullptr);
}

void GtkShell::allow_automation() {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         auto* shell = static_cast<GtkShell*>(data);
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, shell->context_.product_name.c_str());
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // Gives the session the first live window instead of creating a new one,
                         // or null when none is open.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                              auto* shell = static_cast<GtkShell*>(data);
                                              std::lock_guard lock(shell->windows_mutex_);
                                              for (auto& window : shell->windows_) {
                                                  if (window->alive()) return window->view();
                                              }
                                              return nullptr;
                                          }),
                                          shell);
                     }),
                     this);
}

// Blocks until request_exit quits the loop, then returns the code stored there. Schemes are
// registered before setup can run, since setup may create windows that load from them.
int GtkShell::run_loop(std::function<void(AppHandle&)> setup) {
    set_default_icon(context_.icon);
    web_context_ = webkit_web_context_new();
    // Starts WebKit's network process at once, so it comes up while the setup hook works instead
    // of after it.
    webkit_web_context_prefetch_dns(web_context_, "localhost");
    register_schemes();
    if (automation_ == Automation::allowed) allow_automation();
    route_termination_signals();
    // Posting makes setup run inside the main loop, once the signal handlers are in place.
    post([this, setup = std::move(setup)] {
        try {
            if (setup) setup(*this);
        } catch (const std::exception& error) {
            // An exception must not unwind through GTK's C frames, so whatever `fatal` throws is
            // caught here and ends the process.
            try {
                fatal("Failed to setup app: " + error_text(error));
            } catch (...) {
                end_after_fatal(std::current_exception());
            }
        }
    });
    gtk_main();
    return exit_code_;
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
    // The payload is inserted into the message as it stands, so invalid JSON would spoil the whole
    // message. The check comes before anything is posted or any listener is called.
    if (!nlohmann::json::accept(payload_json)) throw Error("emit " + std::string(event) + ": payload is not JSON");
    auto message =
        fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", nlohmann::json(event).dump(), payload_json);
    // The window list is read when the work runs, so a window opened between emit and delivery
    // gets the event too. Delivery goes over a copy without the lock, so code it reaches may call
    // windows().
    post([this, message = std::move(message)] {
        std::vector<std::shared_ptr<GtkWebWindow>> targets;
        {
            std::lock_guard lock(windows_mutex_);
            targets = windows_;
        }
        for (auto& window : targets) window->deliver(message);
    });
    // In-process listeners run right here on the calling thread and do not wait for the posted
    // delivery.
    notify_listeners(event, payload_json);
}

std::vector<std::shared_ptr<Window>> GtkShell::windows() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<Window>> open;
    for (auto& window : windows_) {
        if (window->alive()) open.push_back(window);
    }
    return open;
}

std::shared_ptr<Window> GtkShell::create_window(const WindowSettings& settings) {
    // The lookup sees only live windows, so a dead window still in the list does not block its
    // label.
    if (window(settings.label)) throw Error("a window labelled " + settings.label + " already exists");
    auto window = std::make_shared<GtkWebWindow>(*this, settings);
    window->open();
    {
        std::lock_guard lock(windows_mutex_);
        // Listed only after `open` succeeded, so a throw leaves no entry behind, and before the
        // plugins are told, so they already find it in the list.
        windows_.push_back(window);
    }
    for (auto& plugin : plugins_) plugin->window_created(*this, *window);
    return window;
}

void GtkShell::exit(int code) {
    post([this, code] { request_exit(code); });
}

void GtkShell::restart() {
    post([this] { request_exit(kRestartCode); });
}

// Must run on the main loop's thread, as it calls the handler directly and quits the loop. An
// absent code means that the last window closed and counts as 0.
void GtkShell::request_exit(std::optional<int> code) {
    bool prevented = false;
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEvent::Kind::exit_requested, code, &prevented});
    // The flag lives in this stack frame, so the handler has to decide before it returns.
    if (prevented) return;
    // exit(kRestartCode) takes this branch as well. A successful restart replaces the process, so
    // the lines below are not reached.
    if (code == kRestartCode) restart_self();
    exit_code_ = code.value_or(0);
    gtk_main_quit();
}

// A termination signal is an exit request like closing the window, so the run-event handler
// saves, logs and flushes before the process ends. GLib runs the handler on the main loop, outside
// the signal context.
void GtkShell::route_termination_signals() {
    for (const int number : kTerminationSignals) {
        // GLib owns the route and deletes it together with the signal source.
        g_unix_signal_add_full(G_PRIORITY_DEFAULT, number, on_termination_signal, new SignalRoute{this, number},
                               [](gpointer route) { delete static_cast<SignalRoute*>(route); });
    }
}

int GtkShell::on_termination_signal(void* data) {
    const auto* route = static_cast<const SignalRoute*>(data);
    // sigabbrev_np gives the name without its prefix, so SIGTERM is logged from "TERM".
    log::info(kTarget, "SIG{}: exiting", sigabbrev_np(route->number));
    route->shell->request_exit(0);
    // Keeps the handler installed, so a later signal asks again if the run-event handler prevented
    // this exit.
    return G_SOURCE_CONTINUE;
}

void GtkShell::window_closing(GtkWebWindow& window) {
    for (auto& plugin : plugins_) plugin->window_closing(*this, window);
}

void GtkShell::window_destroyed(GtkWebWindow& window) {
    // Dropped later: this runs inside the window's own signal handler.
    post([this, target = &window] {
        // Takes over the list's reference, so that a window losing its last one is destroyed after
        // the lock is released. `target` is only compared, not dereferenced.
        std::shared_ptr<GtkWebWindow> gone;
        {
            std::lock_guard lock(windows_mutex_);
            std::erase_if(windows_, [&](auto& w) {
                if (w.get() != target) return false;
                gone = w;
                return true;
            });
        }
    });
    // windows() filters by alive(), so a dead window still waiting for its removal does not keep
    // the program running.
    if (windows().empty()) request_exit(std::nullopt);
}

void GtkShell::handle_page_message(GtkWebWindow& window, const std::string& text) {
    auto message = read_page_message(text);
    // Without an id there is no promise in the page to settle, so the message can only be dropped.
    // With an id but no valid call, the refusal is sent back and the page's promise is rejected.
    if (!message.id) {
        log::warn(kTarget, "malformed bridge message dropped");
        return;
    }
    auto resolver = std::make_shared<WindowResolver>(*this, window.weak_from_this(), *message.id);
    if (!message.call) {
        log::warn(kTarget, "bridge message refused: {}", message.refusal);
        return resolver->reject(message.refusal);
    }
    auto& call = *message.call;
    try {
        if (call.kind == PageCall::Kind::operation) return run_operation(window, call.name, call.args, resolver);
        log::trace(kTarget, "call {}", call.name);
        // The name is copied because the rejection below still needs it, while the arguments are
        // moved. The call holds the window by shared pointer, so it stays valid while a handler
        // works on it.
        InvokeCall invoke{call.name, std::move(call.args), window.shared_from_this(), this, resolver};
        if (!invoke_ || !invoke_(std::move(invoke))) resolver->reject("Command " + call.name + " not found");
    } catch (const FatalError&) {
        end_after_fatal(std::current_exception());
    } catch (const std::exception& error) {
        // If the handler had already answered before it threw, the resolver ignores this second
        // answer.
        resolver->reject(error_text(error));
    }
}

// Only names in `operations_` can run; the table is filled in the constructor. An operation may
// keep the resolver and answer after it has returned.
void GtkShell::run_operation(GtkWebWindow& window, const std::string& name, const nlohmann::json& args,
                             std::shared_ptr<Resolver> resolver) {
    auto operation = operations_.find(name);
    if (operation == operations_.end()) return resolver->reject(name + " not allowed");
    try {
        operation->second(args, window, resolver);
    } catch (const FatalError&) {
        // Passed on to handle_page_message, which ends the process instead of sending a reply.
        throw;
    } catch (const std::exception& error) {
        resolver->reject(error_text(error));
    }
}

}  // namespace vorneth::platform
