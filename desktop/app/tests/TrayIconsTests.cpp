#include "desktop/app/TrayIcons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace wrenfield::tray {
namespace {

struct Rgb {
    double r, g, b;  // 0 to 255
};

double linear(double channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const Rgb& c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

double contrast(const Rgb& a, const Rgb& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How many of the icon's pixels, drawn on a panel of this colour as a tray
// host draws a pixmap, stand out from it at the 3:1 contrast that text and
// controls need to be told apart.
int standing_out(const IconPixels& icon, const Rgb& panel) {
    int count = 0;
    for (std::size_t i = 0; i + 3 < icon.argb.size(); i += 4) {
        const double a = icon.argb[i] / 255.0;
        const Rgb shown{icon.argb[i + 1] * a + panel.r * (1 - a), icon.argb[i + 2] * a + panel.g * (1 - a),
                        icon.argb[i + 3] * a + panel.b * (1 - a)};
        if (contrast(shown, panel) >= 3.0) ++count;
    }
    return count;
}

TEST(TrayIcons, EveryStateStandsOutOnDarkAndLightPanels) {
    // The demo's tray draws on black; desktop panels run from near black to
    // near white.
    const struct {
        const char* name;
        Rgb colour;
    } panels[] = {{"black", {0, 0, 0}},
                  {"dark grey", {48, 48, 48}},
                  {"mid grey", {128, 128, 128}},
                  {"light grey", {232, 232, 232}},
                  {"white", {255, 255, 255}}};
    for (auto name : icon_names) {
        const IconPixels& icon = tray_pixels(name);
        ASSERT_EQ(icon.width, icon_size);
        ASSERT_EQ(icon.argb.size(), static_cast<std::size_t>(icon_size * icon_size * 4));
        for (const auto& panel : panels) {
            // At least the area of the outline's stroke: the whole glyph
            // reads, not a few stray pixels.
            EXPECT_GE(standing_out(icon, panel.colour), 150) << name << " on " << panel.name;
        }
    }
}

TEST(TrayIcons, TheThemedFileIsThePixmapAndEachStateLooksItsOwn) {
    for (auto name : icon_names) {
        const auto png = tray_image(name);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(gdk_pixbuf_get_n_channels(picture), 4);
        const IconPixels& icon = tray_pixels(name);
        const guchar* pixels = gdk_pixbuf_get_pixels(picture);
        int differing = 0;
        for (int y = 0; y < icon_size; ++y) {
            for (int x = 0; x < icon_size; ++x) {
                const guchar* p = pixels + y * gdk_pixbuf_get_rowstride(picture) + x * 4;
                const std::uint8_t* q = &icon.argb[static_cast<std::size_t>((y * icon_size + x) * 4)];
                // RGBA against ARGB; colour is only compared where it shows.
                const bool same = std::abs(p[3] - q[0]) <= 1 &&
                                  (q[0] == 0 || (std::abs(p[0] - q[1]) <= 2 && std::abs(p[1] - q[2]) <= 2 &&
                                                 std::abs(p[2] - q[3]) <= 2));
                if (!same) ++differing;
            }
        }
        EXPECT_EQ(differing, 0) << name;
        g_object_unref(loader);
        EXPECT_EQ(theme_icon_name(name), "velko-tray-" + std::string(name));
    }
    for (auto a : icon_names) {
        for (auto b : icon_names) {
            if (a < b) EXPECT_NE(tray_pixels(a).argb, tray_pixels(b).argb) << a << " and " << b;
        }
    }
    EXPECT_EQ(tray_pixels("unknown").argb, tray_pixels("off").argb);
}

}  // namespace
}  // namespace wrenfield::tray
