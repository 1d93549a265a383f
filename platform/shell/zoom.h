#pragma once
// The page zoom of a window's web view: the steps Ctrl+= and Ctrl+- walk, the range a saved level
// must lie in, and the face of a window that can zoom. No GTK.

namespace vorneth::platform {

enum class ZoomStep { in, out, reset };

inline constexpr double kDefaultZoom = 1.0;
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;

// The next level from `level` in the direction of `step`, as browsers step: 50 % to 300 %, finer
// near 100 %. A level between two steps goes to the next one in that direction; the ends hold.
double next_zoom(double level, ZoomStep step);

// A level read from outside (a saved file): kept when it lies in the range, else the default.
double sane_zoom(double level);

// A window whose page the user zooms with Ctrl+=, Ctrl+- and Ctrl+0 (the GTK window; 1 is 100 %).
// Apart from Window, so that windows without a web view need not pretend to have a zoom.
class Zoomable {
public:
    virtual ~Zoomable() = default;
    virtual double zoom() const = 0;
    virtual void set_zoom(double level) = 0;
};

}  // namespace vorneth::platform
