#pragma once
// The window geometry of the shell, free of any window toolkit: rectangles in
// logical points, the choice of a monitor for the popover, the clamps that
// keep windows inside a work area, and the arithmetic of fitting a window to
// its page. Callers read monitors and windows from GDK (physical pixels and a
// scale factor) and pass plain numbers in; nothing here touches a display.
//
// Thread safety: pure functions and value types; callable from any thread.
// Failure: none of these throws. A result that cannot be placed is an empty
// optional; a value that is not a number becomes the documented fallback.
// Limits: positions are 64-bit floats in points or 64-bit integers in pixels;
// pixel results are saturated to the 32-bit range the toolkit takes.
#include <cstdint>
#include <optional>
#include <vector>

namespace wrenfield {

// x, y, width, height in points; y points down, the panel is at the top.
struct RectF {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    // Left and top edges inclusive, right and bottom exclusive.
    bool contains(double px, double py) const { return px >= x && px < right() && py >= y && py < bottom(); }
    // Zero inside or on the edge; a negative width or height is not valid input.
    double distance_sq_to_point(double px, double py) const;

    friend bool operator==(const RectF&, const RectF&) = default;
};

struct PointF {
    double x = 0;
    double y = 0;
    friend bool operator==(const PointF&, const PointF&) = default;
};

// A whole-pixel rectangle as GDK reports it.
struct PixelRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct PixelPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// A monitor as the toolkit reports it: physical frame and work area and its
// scale factor.
struct PhysicalMonitor {
    PixelRect frame;
    PixelRect work_area;
    double scale = 1.0;
};

// The same monitor in points: each coordinate divided by max(scale, 1).
struct MonitorF {
    RectF frame;
    RectF work_area;
};
MonitorF to_points(const PhysicalMonitor& monitor);

// The tray item's rectangle; each part may be physical or already logical.
struct Anchor {
    RectF rect;
    bool physical_position = true;
    bool physical_size = true;
};

namespace geometry {
inline constexpr double edge_margin = 12;
inline constexpr double drop_gap = 5;
inline constexpr double right_inset = 12;
inline constexpr double min_height = 160;
inline constexpr double max_height = 760;
inline constexpr double screen_allowance = 24;
inline constexpr double change_threshold = 1;
inline constexpr double frameless_welcome_width = 340;
inline constexpr double welcome_default_width = 480;
}  // namespace geometry

// The first positive, finite candidate, else 1.0.
double choose_scale(const std::vector<std::optional<double>>& candidates);

// 12 x scale (or any value) rounded half away from zero, saturated to the
// 32-bit range; not a number gives 0.
std::int64_t round_pixels(double value);

struct PopoverPlacement {
    std::optional<Anchor> anchor;
    std::vector<MonitorF> monitors;       // in the toolkit's order
    std::optional<RectF> main_work_area;  // the primary monitor's, in points
    double scale = 1.0;                   // for converting a physical anchor
    double width = 0;                     // popover size in points
    double height = 0;
};

// Where the popover's top-left corner goes, in points; none when there is
// nothing to place it against (it then stays where it was).
std::optional<PointF> place_popover(const PopoverPlacement& input);

// The physical position that keeps a window of the given outer position and
// size at least 12 x scale pixels inside the work area. Equal to the input
// when the window is already inside.
PixelPoint keep_in_work_area(const PixelRect& work_area, PixelPoint position, std::int64_t width, std::int64_t height,
                             double scale);

// The inner height in points that fit_window asks for: the request clamped to
// [160, 760] and rounded up, limited by the room on the monitor (760 without
// one; otherwise (work-area height - chrome) / scale - 24, rounded down and at
// least 1). work_area_height and chrome are physical pixels.
double fit_height(double requested, std::optional<std::int64_t> work_area_height, std::int64_t chrome, double scale);

// Whether a window of current size (cw, ch) points must be resized to (tw, th).
bool needs_resize(double cw, double ch, double tw, double th);

// Re-centring the welcome window on its old centre: the new outer size in
// pixels from the target inner size, then the position, clamped 12 x scale
// inside the work area when there is one.
PixelPoint recentre(PixelPoint old_position, std::int64_t old_width, std::int64_t old_height, double target_width,
                    double target_height, double scale, std::int64_t chrome, bool frameless,
                    const std::optional<PixelRect>& work_area);

}  // namespace wrenfield
