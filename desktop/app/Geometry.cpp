/*
 * Computes window positions and sizes from plain numbers, in points for the popover and in pixels
 * for ordinary windows. place_popover picks a monitor for the anchor and clamps the popover into
 * its work area, while recentre works out a new outer size and hands the position to
 * keep_in_work_area. The clamps share one pattern: the upper bound is raised to at least the lower
 * one, so an oversized window is pinned to the left or top instead of giving std::clamp reversed
 * bounds.
 */
#include "desktop/app/Geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wrenfield {

// Clamps the point to the rectangle and measures to that nearest spot. For a rectangle from (0, 0)
// to (100, 100), the point (103, 104) gives 9 + 16 = 25. The square root is left out because
// callers only compare distances.
double RectF::distance_sq_to_point(double px, double py) const {
    const double cx = std::clamp(px, x, right());
    const double cy = std::clamp(py, y, bottom());
    return (px - cx) * (px - cx) + (py - cy) * (py - cy);
}

MonitorF to_points(const PhysicalMonitor& monitor) {
    // A scale below 1 counts as 1, so points never outnumber pixels. At scale 2 a 3840 pixel width
    // becomes 1920 points.
    const double scale = std::isfinite(monitor.scale) ? std::max(monitor.scale, 1.0) : 1.0;
    auto convert = [scale](const PixelRect& r) {
        return RectF{static_cast<double>(r.x) / scale, static_cast<double>(r.y) / scale,
                     static_cast<double>(r.width) / scale, static_cast<double>(r.height) / scale};
    };
    return MonitorF{convert(monitor.frame), convert(monitor.work_area)};
}

// Empty candidates are skipped, but the first one with a value ends the search: {none, 2} gives 2,
// while {none, 0, 2} gives 1.0.
double choose_scale(const std::vector<std::optional<double>>& candidates) {
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        // The first candidate that answers is the one chosen; a bad value it
        // gives falls back to 1.0 rather than to the next candidate.
        if (std::isfinite(*candidate) && *candidate > 0) return *candidate;
        return 1.0;
    }
    return 1.0;
}

std::int64_t round_pixels(double value) {
    // NaN must be caught first, since std::clamp would let it through and converting it to an
    // integer is undefined. Infinities are saturated by the clamp below.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // half away from zero
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int64_t>(std::clamp(rounded, low, high));
}

std::optional<PointF> place_popover(const PopoverPlacement& input) {
    const double scale = (std::isfinite(input.scale) && input.scale > 0) ? input.scale : 1.0;
    std::optional<RectF> anchor;
    if (input.anchor) {
        RectF r = input.anchor->rect;
        // Position and size are converted independently, because an anchor can mix physical and
        // logical parts.
        if (input.anchor->physical_position) {
            r.x /= scale;
            r.y /= scale;
        }
        if (input.anchor->physical_size) {
            r.width /= scale;
            r.height /= scale;
        }
        anchor = r;
    }

    RectF area;
    if (anchor && !input.monitors.empty()) {
        // The anchor's centre decides the monitor, so an anchor straddling two monitors belongs to
        // the one holding its middle.
        const double cx = anchor->x + anchor->width * 0.5;
        const double cy = anchor->y + anchor->height * 0.5;
        const MonitorF* chosen = nullptr;
        for (const auto& monitor : input.monitors) {
            if (monitor.frame.contains(cx, cy)) {
                chosen = &monitor;
                break;
            }
        }
        if (chosen == nullptr) {
            if (input.monitors.size() == 1) {
                chosen = &input.monitors.front();
            } else {
                double best = std::numeric_limits<double>::infinity();
                for (const auto& monitor : input.monitors) {
                    const double d = monitor.frame.distance_sq_to_point(cx, cy);
                    if (d < best) {  // strict: on a tie the earlier monitor stays
                        best = d;
                        chosen = &monitor;
                    }
                }
                // If no distance compares below infinity, as with NaN coordinates, the first
                // monitor is used so that chosen is never null below.
                if (chosen == nullptr) chosen = &input.monitors.front();
            }
        }
        area = chosen->work_area;
    } else if (anchor) {
        if (!input.main_work_area) return std::nullopt;
        area = *input.main_work_area;
    } else {
        if (!input.main_work_area) return std::nullopt;
        area = *input.main_work_area;
        // Without an anchor, a zero-sized one stands near the top right corner. In a work area
        // 1920 wide starting at 0 it sits at x = 1908; a 340 wide popover would start at 1738 and
        // is clamped to 1920 - 340 - 12 = 1568.
        anchor = RectF{area.right() - geometry::right_inset, area.y, 0, 0};
    }

    const double left = area.x;
    const double top = area.y;
    const double right = area.right();
    const double bottom = area.bottom();
    const double m = geometry::edge_margin;
    const double x = std::clamp(anchor->x + anchor->width * 0.5 - input.width * 0.5, left + m,
                                std::max(right - input.width - m, left + m));
    // Unlike the sides, the top has no margin, so the popover can hang drop_gap below an anchor at
    // the very top. The bottom keeps edge_margin.
    const double y = std::clamp(anchor->bottom() + geometry::drop_gap, top, std::max(bottom - input.height - m, top));
    return PointF{x, y};
}

PixelPoint keep_in_work_area(const PixelRect& work_area, PixelPoint position, std::int64_t width, std::int64_t height,
                             double scale) {
    const std::int64_t m = round_pixels(geometry::edge_margin * scale);
    const std::int64_t l = work_area.x;
    const std::int64_t t = work_area.y;
    // With a work area 1920 wide at 0, a 400 wide window and scale 1, x stays within 12 to 1508,
    // so 1600 becomes 1508.
    const std::int64_t x = std::clamp(position.x, l + m, std::max(l + work_area.width - width - m, l + m));
    const std::int64_t y = std::clamp(position.y, t + m, std::max(t + work_area.height - height - m, t + m));
    return PixelPoint{x, y};
}

double fit_height(double requested, std::optional<std::int64_t> work_area_height, std::int64_t chrome, double scale) {
    const double wanted = std::ceil(std::clamp(requested, geometry::min_height, geometry::max_height));
    double room = geometry::max_height;
    if (work_area_height) {
        const double s = (std::isfinite(scale) && scale > 0) ? scale : 1.0;
        // Chrome is in pixels and comes off before the division, the allowance is in points and
        // comes off after it. A 1080 pixel work area with 74 of chrome at scale 2 leaves 503 - 24
        // = 479.
        room = std::floor(static_cast<double>(*work_area_height - chrome) / s - geometry::screen_allowance);
        room = std::max(room, 1.0);
    }
    // The room has the last word, so on a very short monitor the result can fall below min_height.
    return std::min(wanted, room);
}

bool needs_resize(double cw, double ch, double tw, double th) {
    // A difference of exactly one threshold already counts; smaller ones in both directions leave
    // the window alone.
    return std::abs(ch - th) >= geometry::change_threshold || std::abs(cw - tw) >= geometry::change_threshold;
}

PixelPoint recentre(PixelPoint old_position, std::int64_t old_width, std::int64_t old_height, double target_width,
                    double target_height, double scale, std::int64_t chrome, bool frameless,
                    const std::optional<PixelRect>& work_area) {
    const std::int64_t nw = round_pixels(target_width * scale);
    std::int64_t nh = round_pixels(target_height * scale);
    // Chrome is already in pixels, so it is added after scaling, and only to the height.
    if (!frameless) nh += chrome;
    // Integer division halves toward zero.
    std::int64_t nx = old_position.x + (old_width - nw) / 2;
    // Shrinking from 600 to 401 moves the window down by 199 / 2 = 99; growing from 401 to 600
    // moves it up by 99.
    std::int64_t ny = old_position.y + (old_height - nh) / 2;
    if (work_area) return keep_in_work_area(*work_area, PixelPoint{nx, ny}, nw, nh, scale);
    return PixelPoint{nx, ny};
}

}  // namespace wrenfield
