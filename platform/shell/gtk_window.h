#pragma once
// A GtkWindow holding one WebKitWebView that shows the embedded page. Internal to platform/shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/window.h"
#include "platform/shell/zoom.h"

namespace vorneth::platform {

class GtkShell;

class GtkWebWindow : public Window, public Zoomable, public std::enable_shared_from_this<GtkWebWindow> {
public:
    GtkWebWindow(GtkShell& shell, WindowSettings settings);
    ~GtkWebWindow() override;

    // Builds the widgets and starts loading the page; the window stays as its settings say.
    void open();

    const std::string& label() const override { return settings_.label; }
    void show() override;
    void hide() override;
    void set_focus() override;
    bool is_visible() const override;
    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    bool is_maximized() const override;
    void close() override;
    void start_dragging() override;
    WindowSize inner_size() const override;
    void set_inner_size(WindowSize size) override;
    WindowPosition outer_position() const override;
    void set_outer_position(WindowPosition position) override;
    double zoom() const override;
    void set_zoom(double level) override;
    void on_event(EventHandler handler) override;

    // Hands one message (JSON text) to the page's bridge.
    void deliver(const std::string& message);
    // The page is ours: the view shows an address of the page scheme.
    bool shows_own_page() const;
    WebKitWebView* view() const { return view_; }
    GtkWindow* gtk_window() const { return window_; }
    bool alive() const { return window_ != nullptr; }

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
    static gboolean on_focus(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_key(GtkWidget*, GdkEventKey*, gpointer);
    static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                      gpointer);
    // Starts the move the page asked for once the pointer, at (x, y) on the screen, has left the press.
    void move_if_dragged(int x, int y, unsigned state, std::uint32_t time);
    void emit_drag(const char* type, const std::vector<std::string>& paths, int x, int y);
    void fire(WindowEvent event);

    GtkShell& shell_;
    WindowSettings settings_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<EventHandler> handlers_;
    WindowSize last_size_;
    WindowPosition last_position_;
    bool dragging_over_ = false;
    WindowPosition drag_position_;         // where the pointer last was during a drag over the view
    std::optional<WindowPosition> press_;  // on the screen, while the primary button is down
    bool move_armed_ = false;              // the page asked to move the window with this press
};

}  // namespace vorneth::platform
