#include "desktop/app/TrayIcons.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace wrenfield::tray {
namespace {

struct Drawing {
    std::string png;
    IconPixels pixels;
};

void shield(cairo_t* cr) {
    // A shield with a flat top and a pointed base, inside a 2 px margin.
    cairo_new_path(cr);
    cairo_move_to(cr, 18, 3.5);
    cairo_curve_to(cr, 22.5, 6, 27, 7, 31, 7);
    cairo_curve_to(cr, 31, 20, 27, 28, 18, 33);
    cairo_curve_to(cr, 9, 28, 5, 20, 5, 7);
    cairo_curve_to(cr, 9, 7, 13.5, 6, 18, 3.5);
    cairo_close_path(cr);
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The glyph alone, in the light tone, on a cleared surface.
void draw_glyph(cairo_t* cr, std::string_view name) {
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    const bool dot = name == "on-update" || name == "attention";
    if (dot) {
        // The dot sits in a cleared ring at the top right.
        cairo_push_group(cr);
    }
    shield(cr);
    if (name == "on" || name == "on-update") {
        cairo_fill(cr);
    } else {
        if (name == "connecting") {
            cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
            cairo_fill_preserve(cr);
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
        }
        cairo_set_line_width(cr, 2.5);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
    }
    if (dot) {
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_arc(cr, 29, 7, 7.5, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_arc(cr, 29, 7, 5, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
    }
}

// Panels come dark and light, and a tray host shows a pixmap as it is: the
// light glyph gets a dark rim of its own, its outline grown by
// halo_radius, so it reads on either. The rim is the glyph's coverage
// spread to each pixel's neighbours within the radius, drawn under it.
constexpr int halo_radius = 2;

void add_halo(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    auto at = [&](int x, int y) -> std::uint32_t& { return reinterpret_cast<std::uint32_t*>(data + y * stride)[x]; };
    std::vector<std::uint32_t> halo(static_cast<std::size_t>(icon_size) * icon_size, 0);
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            std::uint32_t coverage = 0;
            for (int dy = -halo_radius; dy <= halo_radius; ++dy) {
                for (int dx = -halo_radius; dx <= halo_radius; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if (dx * dx + dy * dy > halo_radius * halo_radius + 1 || nx < 0 || ny < 0 || nx >= icon_size ||
                        ny >= icon_size)
                        continue;
                    coverage = std::max(coverage, at(nx, ny) >> 24);
                }
            }
            halo[static_cast<std::size_t>(y) * icon_size + x] = coverage;
        }
    }
    // The glyph over its rim, both premultiplied: the rim is black, so only
    // its alpha shows where the glyph lets it through.
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            const std::uint32_t glyph = at(x, y);
            const std::uint32_t a = glyph >> 24;
            const std::uint32_t rim = halo[static_cast<std::size_t>(y) * icon_size + x];
            const std::uint32_t alpha = a + (rim * (255 - a) + 127) / 255;
            at(x, y) = (alpha << 24) | (glyph & 0x00ffffffu);
        }
    }
    cairo_surface_mark_dirty(surface);
}

Drawing draw(std::string_view name) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon_size, icon_size);
    cairo_t* cr = cairo_create(surface);
    draw_glyph(cr, name);
    cairo_destroy(cr);
    add_halo(surface);

    Drawing drawing;
    cairo_surface_write_to_png_stream(surface, append_png, &drawing.png);
    drawing.pixels.width = icon_size;
    drawing.pixels.height = icon_size;
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < icon_size; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < icon_size; ++x) {
            const std::uint32_t p = row[x];  // premultiplied, native order
            const std::uint32_t a = p >> 24;
            auto channel = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
            };
            drawing.pixels.argb.push_back(static_cast<std::uint8_t>(a));
            drawing.pixels.argb.push_back(channel((p >> 16) & 0xff));
            drawing.pixels.argb.push_back(channel((p >> 8) & 0xff));
            drawing.pixels.argb.push_back(channel(p & 0xff));
        }
    }
    cairo_surface_destroy(surface);
    return drawing;
}

const Drawing& drawing(std::string_view name) {
    static const auto* all = [] {
        auto* made = new std::map<std::string, Drawing, std::less<>>();
        for (auto icon : icon_names) made->emplace(std::string(icon), draw(icon));
        return made;
    }();
    auto it = all->find(name);
    return it != all->end() ? it->second : all->at("off");
}

}  // namespace

const IconPixels& tray_pixels(std::string_view name) { return drawing(name).pixels; }

std::string_view tray_image(std::string_view name) { return drawing(name).png; }

std::string theme_icon_name(std::string_view name) {
    std::string known = "off";
    for (auto icon : icon_names) {
        if (icon == name) known = std::string(icon);
    }
    return "velko-tray-" + known;
}

}  // namespace wrenfield::tray
