#include "desktop/app/WindowFit.h"

#include <gtk/gtk.h>

#include <cmath>

#include "desktop/app/Geometry.h"
#include "desktop/app/Shell.h"
#include "desktop/app/Ui.h"

namespace wrenfield {
namespace {

struct Outer {
    PixelPoint position;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The window's frame in device pixels; the inner size when it has no frame
// yet.
Outer outer(GtkWindow* window, double scale) {
    const auto s = static_cast<std::int64_t>(scale);
    Outer o;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native != nullptr && gtk_widget_get_realized(GTK_WIDGET(window))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(native, &frame);
        o = {{frame.x * s, frame.y * s}, frame.width * s, frame.height * s};
    } else {
        int x = 0;
        int y = 0;
        int w = 0;
        int h = 0;
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &w, &h);
        o = {{x * s, y * s}, w * s, h * s};
    }
    return o;
}

}  // namespace

std::optional<std::string> fit_window_on_main(std::string_view label, WebKitWebView* view, double height) {
    WebWindow* window = Shell::shared().window(label);
    // Its own page's height, not that of a page whose window is gone.
    if (window == nullptr || window->view != view) return std::string("window not found");
    GtkWindow* gtk = window->window;
    auto& ui = ui::state();

    bool complete = false;
    if (label == "welcome") {
        std::lock_guard guard(ui.onboarding_lock);
        complete = ui.onboarding.connected;
    }
    const double scale = ui::window_scale(gtk);
    const auto s = static_cast<std::int64_t>(scale);
    const Outer before = outer(gtk, scale);
    // The position in the terms gtk_window_move takes back: the frame's
    // extents include a client-side frame's shadow, which a move does not.
    int kept_x = 0;
    int kept_y = 0;
    gtk_window_get_position(gtk, &kept_x, &kept_y);

    bool decorations_changed = false;
    if (label == "welcome") {
        bool frameless;
        {
            std::lock_guard guard(ui.frameless_lock);
            frameless = ui.welcome_frameless;
        }
        if (complete != frameless) {
            gtk_window_set_decorated(gtk, !complete);
            // The window buttons are the title bar's: the frameless card
            // has none over its page.
            if (window->title_bar != nullptr) gtk_widget_set_visible(window->title_bar, !complete);
            std::lock_guard guard(ui.frameless_lock);
            ui.welcome_frameless = complete;
            decorations_changed = true;
        }
    }

    int iw = 0;
    int ih = 0;
    gtk_window_get_size(gtk, &iw, &ih);
    const double cw = iw;
    const double ch = ih;

    // Every window's width is its definition's: read back from the window,
    // a client-side frame would take a little off it at every fit.
    double tw = cw;
    if (label == "main" || label == "settings") {
        const auto* definition = config().window(label);
        tw = definition != nullptr ? definition->width : cw;
    } else if (label == "welcome") {
        const auto* definition = config().window("welcome");
        tw = complete ? geometry::frameless_welcome_width
                      : (definition != nullptr ? definition->width : geometry::welcome_default_width);
    }

    const Outer again = outer(gtk, scale);
    const std::int64_t chrome = std::max<std::int64_t>(0, again.height - ih * s);
    const auto monitor = ui::window_monitor(gtk);
    const double th = fit_height(
        height, monitor ? std::optional<std::int64_t>(monitor->work_area.height) : std::nullopt, chrome, scale);

    const bool resized = needs_resize(cw, ch, tw, th) || !size_asked(gtk, static_cast<int>(tw), static_cast<int>(th));
    if (resized) {
        // Realized, its visual and title bar long set, so that the size
        // takes the frame it draws itself into account.
        gtk_widget_realize(GTK_WIDGET(gtk));
        fix_size(gtk, static_cast<int>(tw), static_cast<int>(th));
        if (label == "main") {
            ui::place_popover(*window, tw, th);
        } else if (!complete) {
            // Only the height changes: the top-left corner stays put.
            gtk_window_move(gtk, kept_x, kept_y);
        }
    }

    if (label == "welcome" && (decorations_changed || (resized && complete))) {
        const auto work = monitor ? std::optional<PixelRect>(monitor->work_area) : std::nullopt;
        const PixelPoint centre =
            recentre(before.position, before.width, before.height, tw, th, scale, chrome, complete, work);
        gtk_window_move(gtk, static_cast<int>(centre.x / s), static_cast<int>(centre.y / s));
    } else if (label != "main") {
        if (auto error = ui::keep_in_work_area(gtk)) return error;
    }

    if (label == "main") ui.popover_fitted = true;
    bool reveal = false;
    {
        std::lock_guard guard(ui.reveals_lock);
        auto it = std::find_if(ui.pending_reveals.begin(), ui.pending_reveals.end(),
                               [&](const ui::PendingReveal& r) { return r.label == label; });
        if (it != ui.pending_reveals.end()) {
            ui.pending_reveals.erase(it);
            reveal = true;
        }
    }
    if (reveal && label == "main") {
        // Under the tray item, at the size just taken.
        ui::show_popover();
    } else if (reveal) {
        if (!complete) {
            ui::center_and_keep(gtk);
        }
        ui::push_latest_state(*window);
        gtk_widget_show(GTK_WIDGET(gtk));
        gtk_window_present(gtk);
        ui::on_surface_shown(*window);
    }
    return std::nullopt;
}

}  // namespace wrenfield
