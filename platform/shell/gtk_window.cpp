#include "platform/shell/gtk_window.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/resize_border.h"
#include "platform/shell/zoom.h"

namespace vorneth::platform {
namespace {

constexpr std::string_view kTarget = "vorneth_platform::shell";

GdkRGBA to_gdk(Rgba colour) {
    return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

void paint_background(GtkWindow* window, Rgba colour) {
    auto css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", colour.red, colour.green, colour.blue,
                           colour.alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Ctrl with =, +, - or 0 (main row or keypad), as in a browser; Shift may be needed for +.
std::optional<ZoomStep> zoom_key(const GdkEventKey* event) {
    auto modifiers = event->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
    if (modifiers != GDK_CONTROL_MASK) return std::nullopt;
    switch (event->keyval) {
        case GDK_KEY_equal:
        case GDK_KEY_plus:
        case GDK_KEY_KP_Add:
            return ZoomStep::in;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            return ZoomStep::out;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            return ZoomStep::reset;
        default:
            return std::nullopt;
    }
}

WebKitSettings* locked_down_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    return settings;
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkShell& shell, WindowSettings settings) : shell_(shell), settings_(std::move(settings)) {}

GtkWebWindow::~GtkWebWindow() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkWebWindow::open() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, settings_.title.c_str());
    gtk_window_set_default_size(window_, settings_.inner_size.width, settings_.inner_size.height);
    if (settings_.min_inner_size.width > 0 || settings_.min_inner_size.height > 0) {
        GdkGeometry hints{};
        hints.min_width = settings_.min_inner_size.width;
        hints.min_height = settings_.min_inner_size.height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window_, settings_.decorations == Decorations::native);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    paint_background(window_, settings_.background);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::shell", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, kBridgeHandlerName);
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    WebKitSettings* web_settings = locked_down_settings();
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(), "user-content-manager", content, "settings",
        web_settings, "is-controlled-by-automation", shell_.automation() == Automation::allowed, nullptr));
    g_object_unref(content);
    g_object_unref(web_settings);
    GdkRGBA background = to_gdk(settings_.background);
    webkit_web_view_set_background_color(view_, &background);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    // Pages ask for no device, location or notification: every permission is refused.
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    // No native menu (it would offer the inspector and navigation).
    g_signal_connect(
        view_, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }),
        nullptr);

    // Dropped files reach the page as paths; the view itself never opens them.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Without a frame the window's edges would not resize it.
    if (settings_.decorations == Decorations::none) add_resize_border(window_, GTK_WIDGET(view_));
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
    // On the window, so the zoom keys are taken before the page sees them.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);

    gtk_widget_realize(GTK_WIDGET(window_));
    auto uri = fmt::format("{}://localhost/{}", shell_.context().page_scheme, settings_.page);
    webkit_web_view_load_uri(view_, uri.c_str());
    if (settings_.visibility == Visibility::shown) show();
}

void GtkWebWindow::show() {
    if (window_) gtk_widget_show(GTK_WIDGET(window_));
}

void GtkWebWindow::hide() {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkWebWindow::set_focus() {
    if (window_) gtk_window_present(window_);
}

bool GtkWebWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void GtkWebWindow::minimize() {
    if (window_) gtk_window_iconify(window_);
}

void GtkWebWindow::maximize() {
    if (window_) gtk_window_maximize(window_);
}

void GtkWebWindow::unmaximize() {
    if (window_) gtk_window_unmaximize(window_);
}

bool GtkWebWindow::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }

void GtkWebWindow::close() {
    if (window_) gtk_window_close(window_);
}

void GtkWebWindow::start_dragging() {
    if (!window_ || !press_) return;
    // The request travels from the page after the press. The move begins once the pointer has
    // moved: a move started at a mere press would take the window manager's grab with it, and the
    // release and the next press (the second half of a double click) would never reach the page.
    move_armed_ = true;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view_))));
    int x = 0;
    int y = 0;
    GdkModifierType state{};
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gdk_window_get_device_position(gtk_widget_get_window(GTK_WIDGET(view_)), pointer, nullptr, nullptr, &state);
    move_if_dragged(x, y, state, GDK_CURRENT_TIME);
}

void GtkWebWindow::move_if_dragged(int x, int y, unsigned state, std::uint32_t time) {
    if (!move_armed_) return;
    if (!(state & GDK_BUTTON1_MASK) || !press_) {
        move_armed_ = false;
        return;
    }
    auto [from_x, from_y] = *press_;
    if (!gtk_drag_check_threshold(GTK_WIDGET(view_), from_x, from_y, x, y)) return;
    move_armed_ = false;
    // From the press's place, so the window keeps up with the whole way the pointer has come.
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, from_x, from_y, time);
}

gboolean GtkWebWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (event->type == GDK_BUTTON_PRESS) {
        self->press_ = WindowPosition{static_cast<int>(event->x_root), static_cast<int>(event->y_root)};
    } else if (event->type == GDK_BUTTON_RELEASE) {
        self->press_.reset();
        self->move_armed_ = false;
    }
    return FALSE;
}

gboolean GtkWebWindow::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    static_cast<GtkWebWindow*>(data)->move_if_dragged(static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                                                      event->state, event->time);
    return FALSE;
}

WindowSize GtkWebWindow::inner_size() const {
    WindowSize size;
    if (window_) gtk_window_get_size(window_, &size.width, &size.height);
    return size;
}

void GtkWebWindow::set_inner_size(WindowSize size) {
    if (window_) gtk_window_resize(window_, size.width, size.height);
}

WindowPosition GtkWebWindow::outer_position() const {
    WindowPosition position;
    if (window_) gtk_window_get_position(window_, &position.x, &position.y);
    return position;
}

void GtkWebWindow::set_outer_position(WindowPosition position) {
    if (window_) gtk_window_move(window_, position.x, position.y);
}

double GtkWebWindow::zoom() const { return view_ ? webkit_web_view_get_zoom_level(view_) : kDefaultZoom; }

void GtkWebWindow::set_zoom(double level) {
    if (view_) webkit_web_view_set_zoom_level(view_, sane_zoom(level));
}

gboolean GtkWebWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto step = zoom_key(event);
    if (!step) return FALSE;
    auto* self = static_cast<GtkWebWindow*>(data);
    double level = next_zoom(self->zoom(), *step);
    self->set_zoom(level);
    log::debug(kTarget, "zoom {:.0f} %", level * 100);
    return TRUE;
}

void GtkWebWindow::on_event(EventHandler handler) { handlers_.push_back(std::move(handler)); }

void GtkWebWindow::fire(WindowEvent event) {
    auto handlers = handlers_;
    for (auto& handler : handlers) handler(event);
}

void GtkWebWindow::deliver(const std::string& message) {
    if (!view_) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "message", g_variant_new_string(message.c_str()));
    // The message travels as an argument; no data ever becomes script text.
    webkit_web_view_call_async_javascript_function(view_, "window.__shellDeliver(message);", -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

bool GtkWebWindow::shows_own_page() const {
    if (!view_) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return false;
    auto prefix = shell_.context().page_scheme + "://localhost/";
    return std::string_view(uri).starts_with(prefix);
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            auto prefix = self->shell_.context().page_scheme + "://localhost/";
            if (uri && std::string_view(uri).starts_with(prefix)) {
                webkit_policy_decision_use(decision);
            } else {
                log::warn(kTarget, "navigation to {} refused", uri ? uri : "(none)");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            // Anything the view cannot show would become a download.
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !self->settings_.on_page_load) return;
    self->settings_.on_page_load(*self);
}

void GtkWebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value) || !self->shows_own_page()) return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    self->shell_.handle_page_message(*self, message);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->fire(WindowEvent::close_requested);
    self->shell_.window_closing(*self);
    return FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->fire(WindowEvent::destroyed);
    self->shell_.window_destroyed(*self);
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    auto size = self->inner_size();
    auto position = self->outer_position();
    bool resized = size.width != self->last_size_.width || size.height != self->last_size_.height;
    bool moved = position.x != self->last_position_.x || position.y != self->last_position_.y;
    self->last_size_ = size;
    self->last_position_ = position;
    if (resized) self->fire(WindowEvent::resized);
    if (moved) self->fire(WindowEvent::moved);
    return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The maximized flag may settle after the size has; a change of it counts as a resize too.
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) static_cast<GtkWebWindow*>(data)->fire(WindowEvent::resized);
    return FALSE;
}

void GtkWebWindow::emit_drag(const char* type, const std::vector<std::string>& paths, int x, int y) {
    nlohmann::json payload = {{"type", type}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
    try {
        shell_.emit("shell:drag-drop", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& error) {
        log::warn(kTarget, "drag and drop: {}", error.what());
    }
}

gboolean GtkWebWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->emit_drag(self->dragging_over_ ? "over" : "enter", {}, x, y);
    self->dragging_over_ = true;
    self->drag_position_ = {x, y};
    return FALSE;
}

void GtkWebWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!self->dragging_over_) return;
    self->dragging_over_ = false;
    self->emit_drag("leave", {}, 0, 0);
}

// Runs before the view's own handler: a drop of local files stops here.
void GtkWebWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                         guint, guint time, gpointer self_data) {
    auto* self = static_cast<GtkWebWindow*>(self_data);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** uri = uris; *uri; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (!path) continue;
        paths.emplace_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    if (paths.empty()) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->dragging_over_ = false;
    // The drop itself carries no position here; the last motion does.
    self->emit_drag("drop", paths, self->drag_position_.x, self->drag_position_.y);
}

gboolean GtkWebWindow::on_focus(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->fire(WindowEvent::focus_changed);
    return FALSE;
}

}  // namespace vorneth::platform
