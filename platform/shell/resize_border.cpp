/*
 * Tests each pointer position against the window's edges and acts on the answer: motion swaps the
 * cursor, a press starts a resize, leaving puts the cursor back. Motion and press both ask
 * edge_under, which first rules out a window that cannot be resized at the moment and then leaves
 * the geometry to resize_edge_at. One ResizeBorder holds the state between events, and the surface
 * owns it through its object data.
 */
#include "platform/shell/resize_border.h"

#include <gtk/gtk.h>

namespace vorneth::platform {
namespace {

GdkWindowEdge gdk_edge(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::north_west:
            return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::north:
            return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::north_east:
            return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::west:
            return GDK_WINDOW_EDGE_WEST;
        case ResizeEdge::east:
            return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::south_west:
            return GDK_WINDOW_EDGE_SOUTH_WEST;
        case ResizeEdge::south:
            return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::south_east:
            return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    // Reached only with a value outside the enumerators. Without a default case the compiler can
    // warn when a new edge is missing above.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The core cursor font's shapes: present on every X server, themed or not.
GdkCursorType cursor_type(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::north_west:
            return GDK_TOP_LEFT_CORNER;
        case ResizeEdge::north:
            return GDK_TOP_SIDE;
        case ResizeEdge::north_east:
            return GDK_TOP_RIGHT_CORNER;
        case ResizeEdge::west:
            return GDK_LEFT_SIDE;
        case ResizeEdge::east:
            return GDK_RIGHT_SIDE;
        case ResizeEdge::south_west:
            return GDK_BOTTOM_LEFT_CORNER;
        case ResizeEdge::south:
            return GDK_BOTTOM_SIDE;
        case ResizeEdge::south_east:
            return GDK_BOTTOM_RIGHT_CORNER;
    }
    return GDK_BOTTOM_RIGHT_CORNER;
}

// Holds the edge whose cursor shows and the cursor it replaced. `window_` is borrowed without a
// reference, so the window must outlive the surface's events.
class ResizeBorder {
public:
    explicit ResizeBorder(GtkWindow* window) : window_(window) {}
    ~ResizeBorder() { forget_cursor(); }

    static gboolean on_motion(GtkWidget* surface, GdkEventMotion* event, gpointer data) {
        auto* self = static_cast<ResizeBorder*>(data);
        // A press that began inside (a selection, a drag in the page) keeps its events.
        constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
        auto edge = (event->state & kButtons) ? std::nullopt : self->edge_under(surface, event->x, event->y);
        // A held button ends up here too, so the page's cursor returns even if the pointer is
        // still in the band. FALSE lets the surface handle the event; TRUE below stops it.
        if (!edge) {
            self->restore_cursor(surface);
            return FALSE;
        }
        self->show_cursor(surface, *edge);
        return TRUE;
    }

    static gboolean on_press(GtkWidget* surface, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<ResizeBorder*>(data);
        // GTK reports a double click as a further event of another type; that and the other
        // buttons go on to the page.
        if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
        auto edge = self->edge_under(surface, event->x, event->y);
        if (!edge) return FALSE;
        // Done before the resize starts, because the window manager then takes the pointer and
        // this surface may see no motion or leave event to do it.
        self->restore_cursor(surface);
        gtk_window_begin_resize_drag(self->window_, gdk_edge(*edge), static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
    }

    static gboolean on_leave(GtkWidget* surface, GdkEventCrossing*, gpointer data) {
        static_cast<ResizeBorder*>(data)->restore_cursor(surface);
        return FALSE;
    }

private:
    std::optional<ResizeEdge> edge_under(GtkWidget* surface, double x, double y) const {
        // Read afresh at each event, so the band goes away while the window is maximized,
        // fullscreen or fixed in size and comes back afterwards. Before the window is realized it
        // has no GdkWindow, hence the null test.
        if (!gtk_window_get_resizable(window_)) return std::nullopt;
        GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(window_));
        constexpr auto kFixed = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
        if (!toplevel || (gdk_window_get_state(toplevel) & kFixed)) return std::nullopt;
        return resize_edge_at(x, y, gtk_widget_get_allocated_width(surface), gtk_widget_get_allocated_height(surface));
    }

    void show_cursor(GtkWidget* surface, ResizeEdge edge) {
        GdkWindow* target = gtk_widget_get_window(surface);
        // The same edge needs no new cursor. Going from north to north_east passes this test but
        // skips the save below; otherwise the band's own cursor would be kept as the page's.
        if (!target || (edge_ && *edge_ == edge)) return;
        // The first time in the band: what the page had set comes back when the pointer leaves it.
        if (!edge_) {
            saved_ = gdk_window_get_cursor(target);
            // The getter lends the cursor without a reference, and the window drops its own once
            // another is set.
            if (saved_) g_object_ref(saved_);
        }
        edge_ = edge;
        GdkCursor* cursor = gdk_cursor_new_for_display(gdk_window_get_display(target), cursor_type(edge));
        gdk_window_set_cursor(target, cursor);
        // The window keeps its own reference, so the one from creation is given back.
        if (cursor) g_object_unref(cursor);
    }

    void restore_cursor(GtkWidget* surface) {
        if (!edge_) return;
        // A null `saved_` is a valid value here: the window then shows its parent's cursor.
        if (GdkWindow* target = gtk_widget_get_window(surface)) gdk_window_set_cursor(target, saved_);
        forget_cursor();
    }

    // Touches no widget, because the destructor also calls it while the surface is going away.
    void forget_cursor() {
        edge_.reset();
        if (saved_) g_object_unref(saved_);
        saved_ = nullptr;
    }

    GtkWindow* window_;
    std::optional<ResizeEdge> edge_;  // the edge whose cursor shows, while the pointer is in the band
    GdkCursor* saved_ = nullptr;
};

}  // namespace

std::optional<ResizeEdge> resize_edge_at(double x, double y, int width, int height) {
    // The far sides are exclusive: at width 1280, x runs from 0 to just under 1280.
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    const bool left = x < kResizeBand;
    // At width 1280 the right band starts at 1275, which makes it as wide as the left one, 0 to
    // just under 5.
    const bool right = x >= width - kResizeBand;
    const bool top = y < kResizeBand;
    const bool bottom = y >= height - kResizeBand;
    // Must come before the corner tests: (8, 8) is within 12 of both edges but outside the band,
    // and belongs to the page.
    if (!left && !right && !top && !bottom) return std::nullopt;
    // Near a corner the corner grips, so a diagonal resize needs no pixel-exact aim.
    const bool near_left = x < kResizeCorner;
    const bool near_right = x >= width - kResizeCorner;
    const bool near_top = y < kResizeCorner;
    const bool near_bottom = y >= height - kResizeCorner;
    // Corners go before edges: (11, 2) gives north_west, (12, 2) gives north. In a window too
    // narrow to keep the corners apart, the left one wins.
    if (near_top && near_left) return ResizeEdge::north_west;
    if (near_top && near_right) return ResizeEdge::north_east;
    if (near_bottom && near_left) return ResizeEdge::south_west;
    if (near_bottom && near_right) return ResizeEdge::south_east;
    if (top) return ResizeEdge::north;
    if (bottom) return ResizeEdge::south;
    return left ? ResizeEdge::west : ResizeEdge::east;
}

void add_resize_border(GtkWindow* window, GtkWidget* surface) {
    auto* border = new ResizeBorder(window);
    // Call this once per surface: a second call would replace the data under this key and delete
    // the object that the earlier handlers still use.
    g_object_set_data_full(G_OBJECT(surface), "vorneth-resize-border", border,
                           [](gpointer data) { delete static_cast<ResizeBorder*>(data); });
    // GDK delivers only the events a widget has asked for, so the handlers below depend on this
    // mask.
    gtk_widget_add_events(surface, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_LEAVE_NOTIFY_MASK);
    // Connected before the surface's own handlers run, so the band's events stop here.
    g_signal_connect(surface, "motion-notify-event", G_CALLBACK(ResizeBorder::on_motion), border);
    g_signal_connect(surface, "button-press-event", G_CALLBACK(ResizeBorder::on_press), border);
    g_signal_connect(surface, "leave-notify-event", G_CALLBACK(ResizeBorder::on_leave), border);
}

}  // namespace vorneth::platform
