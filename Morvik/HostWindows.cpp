#include "Morvik/HostWindows.h"

#include <gtk/gtk.h>

#include <functional>

namespace Morvik {

namespace {

class GtkWindows final : public HostWindows {
public:
    std::optional<Window> keyWindow() override {
        return find([](GtkWindow* window) {
            return gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window));
        });
    }
    std::optional<Window> firstVisibleWindow() override {
        return find([](GtkWindow* window) { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; });
    }
    std::optional<Window> firstWindow() override {
        return find([](GtkWindow*) { return true; });
    }
    void present(Window window) override {
        // Only a window that is still listed is touched: the handle may name
        // one that was destroyed since.
        auto found = find([window](GtkWindow* candidate) { return reinterpret_cast<Window>(candidate) == window; });
        if (found) gtk_window_present(reinterpret_cast<GtkWindow*>(*found));
    }
    void activate() override {
        // GTK raises the application with the window it presents; there is
        // no separate step that ignores other applications.
    }

private:
    static std::optional<Window> find(const std::function<bool(GtkWindow*)>& accept) {
        if (gdk_display_get_default() == nullptr) return std::nullopt;
        GList* toplevels = gtk_window_list_toplevels();
        std::optional<Window> found;
        for (GList* item = toplevels; item != nullptr && !found; item = item->next) {
            auto* window = GTK_WINDOW(item->data);
            if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
            if (accept(window)) found = reinterpret_cast<Window>(window);
        }
        g_list_free(toplevels);
        return found;
    }
};

}  // namespace

std::shared_ptr<HostWindows> HostWindows::standard() { return std::make_shared<GtkWindows>(); }

}  // namespace Morvik
