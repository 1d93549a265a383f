#pragma once
// The band along the edges of a frameless window that resizes it, as a frame would: the pointer
// takes the matching resize cursor there, and a press starts the window manager's resize.
// Internal to platform/shell.
#include <optional>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace vorneth::platform {

enum class ResizeEdge { north_west, north, north_east, west, east, south_west, south, south_east };

// Width of the band, in logical pixels.
inline constexpr double kResizeBand = 5;
// How far from a corner, along either edge, the band grips the corner.
inline constexpr double kResizeCorner = 12;

// The edge or corner gripped at (x, y) of a `width` × `height` window, if any.
std::optional<ResizeEdge> resize_edge_at(double x, double y, int width, int height);

// Gives `window` the band. `surface` is the widget that fills it and so receives the pointer's
// events; within the band they resize the window and never reach the surface.
void add_resize_border(GtkWindow* window, GtkWidget* surface);

}  // namespace vorneth::platform
