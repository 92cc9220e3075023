#include "desktop/app/TrayIcons.h"

#include <cairo.h>

#include <cmath>
#include <map>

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

Drawing draw(std::string_view name) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon_size, icon_size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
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
            cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
            cairo_fill_preserve(cr);
            cairo_set_source_rgba(cr, 0, 0, 0, 1);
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
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_arc(cr, 29, 7, 5, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);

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

std::string symbolic_icon_name(std::string_view name) {
    std::string known = "off";
    for (auto icon : icon_names) {
        if (icon == name) known = std::string(icon);
    }
    return "velko-tray-" + known + "-symbolic";
}

}  // namespace wrenfield::tray
