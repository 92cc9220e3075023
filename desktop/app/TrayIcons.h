#pragma once
// The tray item's five drawings, the project's own: a shield outline
// ("off"), filled ("on"), filled with a dot ("on-update"), half filled
// ("connecting") and an outline with a dot ("attention"). 36 x 36, drawn
// once with cairo: a white glyph inside a dark rim of its own, because a
// tray host shows the item's pixmap as it comes and panels are dark or
// light; the rim keeps the glyph's edge visible on either.
//
// Thread safety: any thread; the drawings are made once, on first use.
// Failure: an unknown name gives the "off" drawing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfield::tray {

inline constexpr int icon_size = 36;
inline constexpr std::string_view icon_names[] = {"off", "on", "on-update", "connecting", "attention"};

struct IconPixels {
    int width = 0;
    int height = 0;
    // ARGB32 in network byte order, not premultiplied, as the item's
    // IconPixmap carries it.
    std::vector<std::uint8_t> argb;
};

const IconPixels& tray_pixels(std::string_view name);
// The icon drawings: 36 x 36 RGBA PNGs of the project's own, by icon name
// ("off" for any name it does not know).
std::string_view tray_image(std::string_view name);
// The theme name of a drawing's PNG (not a symbolic icon: a host that
// recolours those would paint the glyph and its rim in one colour).
std::string theme_icon_name(std::string_view name);

}  // namespace wrenfield::tray
