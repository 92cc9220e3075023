#include "desktop/app/TrayService.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "Brisko/Brand.h"
#include "desktop/app/Commands.h"
#include "desktop/app/MainThread.h"
#include "desktop/app/MenuActions.h"
#include "desktop/app/NativeBridge.h"
#include "desktop/app/QuitFlow.h"
#include "desktop/app/Shell.h"
#include "desktop/app/StatusLoop.h"
#include "desktop/app/StatusNotifierItem.h"
#include "desktop/app/TaskRuntime.h"
#include "desktop/app/Tray.h"
#include "desktop/app/TrayClicks.h"
#include "desktop/app/TrayIcons.h"
#include "desktop/app/Ui.h"
#include "desktop/diagnostics/runtime/Runtime.h"
#include "platform/AtomicFile.h"

namespace wrenfield::tray {
namespace {

using nlohmann::json;

std::mutex hook_lock;
std::function<void(const json&)>& event_hook() {
    static auto* hook = new std::function<void(const json&)>();
    return *hook;
}

void record(const json& event) {
    // The hook is copied under the lock and called after it, so a hook may record again or replace
    // itself without a deadlock.
    std::function<void(const json&)> hook;
    {
        std::lock_guard guard(hook_lock);
        hook = event_hook();
    }
    if (hook) hook(event);
}

StatusNotifierItem* item = nullptr;  // lives for the process
Clicks* clicks = nullptr;

// On the main thread the step has run when this returns; from a worker it is only queued, so it
// must not capture references to the caller's locals.
void on_main(std::function<void()> step) {
    if (MainThread::is_main()) {
        step();
        return;
    }
    MainThread::post(std::move(step));
}

bool window_visible(std::string_view label) {
    WebWindow* window = Shell::shared().window(label);
    return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window));
}

asio::awaitable<native::Outcome> host_request(json request) { return native::request(std::move(request)); }

// Whether the shell has a mapped window, read where the loop runs: its two
// looks a round wake no main thread.
asio::awaitable<bool> any_window_mapped() { co_return Shell::shared().any_mapped(); }

// A menu action's reply arrives on a worker: the tray's slot hands what
// touches windows to the main thread.
void apply(const json& snapshot) {
    if (auto hook = commands::update_tray_hook()) hook(snapshot);
}

// Made anew for each choice and holds no state: the flags are read from the managed tray when the
// menu code asks, each under its own lock, and are false while there is no tray.
menu::Environment menu_environment() {
    menu::Environment environment;
    environment.active = [] {
        auto tray = managed();
        if (!tray) return false;
        std::lock_guard guard(tray->state.active_lock);
        return tray->state.active;
    };
    environment.update_available = [] {
        auto tray = managed();
        if (!tray) return false;
        std::lock_guard guard(tray->state.update_lock);
        return tray->state.update_available;
    };
    environment.spawn = [](asio::awaitable<void> task) { TaskRuntime::shared().spawn(std::move(task)); };
    environment.request = host_request;
    environment.update_tray = apply;
    environment.present_or_defer = [] { on_main([] { Shell::shared().present_or_defer(); }); };
    environment.open_settings = [] { on_main([] { ui::open("settings"); }); };
    environment.quit = [] { on_main([] { Shell::shared().request_exit(0); }); };
    return environment;
}

// Builds a fresh menu for each request, so labels and enabled states are those of the moment; an
// entry with an empty id becomes a separator. The menu is destroyed after it closes.
void popup_menu(int x, int y) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : item->entries()) {
        GtkWidget* widget = nullptr;
        if (entry.id.empty()) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(entry.label.c_str());
            gtk_widget_set_sensitive(widget, entry.enabled);
            // The widget keeps its own copy of the id and frees it when it goes, so the signal
            // handler does not depend on the entry of this loop.
            g_object_set_data_full(G_OBJECT(widget), "velko-id", g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer) {
                                 const char* id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "velko-id"));
                                 record({{"event", "trayMenuChosen"}, {"id", id}});
                                 menu::on_menu_event(menu_environment(), id);
                             }),
                             nullptr);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         clicks->own_menu_closed();
                         record({{"event", "trayMenuClosed"}});
                         // Destroyed once the chosen item's signal has run.
                         GtkWidget* widget = GTK_WIDGET(shell);
                         g_idle_add(
                             [](gpointer data) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(data));
                                 return G_SOURCE_REMOVE;
                             },
                             widget);
                     }),
                     nullptr);
    g_signal_connect(menu, "map", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         record({{"event", "trayMenuShown"}});
                     }),
                     nullptr);
    // Marked open before the menu is asked for, so a click that arrives while it is still coming
    // up is already ignored.
    clicks->own_menu_opened();
    // The root window's coordinates with one pixel as the anchor: for a click at (1200, 30) the
    // menu's top left corner goes to that point, unless GTK has to move it to fit the monitor.
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
}

// The drawings as icons for hosts that look the name up in the theme path;
// written only when they differ. A failure leaves the pixmaps.
std::string install_theme_icons() {
    const std::filesystem::path folder =
        std::filesystem::path(g_get_user_data_dir()) / std::string(Brisko::Brand::bundleId) / "icons";
    try {
        platform::createDirectories(folder, 0700);
        for (auto name : icon_names) {
            const auto path = folder / (theme_icon_name(name) + ".png");
            const std::string_view png = tray_image(name);
            // Stays empty when the read throws, and so differs from the PNG: an unreadable file is
            // written just like an outdated one.
            std::string existing;
            try {
                existing = platform::readFile(path, 1 << 20);
            } catch (const std::exception&) {}
            if (existing != png) platform::writeFileAtomically(path, png, 0644);
        }
    } catch (const std::exception&) {}
    // The folder is answered even after a failure, which ends the loop at the first icon that
    // could not be written.
    return folder.string();
}

}  // namespace

namespace {
status::Periods& status_periods() {
    static status::Periods periods;
    return periods;
}
}  // namespace

void set_status_periods(status::Periods periods) { status_periods() = periods; }

void set_event_hook(std::function<void(const json&)> hook) {
    std::lock_guard guard(hook_lock);
    event_hook() = std::move(hook);
}

std::optional<std::string> set_up(GDBusConnection* connection) {
    static bool done = false;
    if (done) return std::nullopt;
    done = true;

    auto tray = std::make_shared<Tray>();
    tray->state.wake = std::make_shared<Wake>(TaskRuntime::shared().status_thread());

    clicks = new Clicks(Clicks::Actions{
        [](int x, int y) {
            ui::toggle_popover(Anchor{RectF{static_cast<double>(x), static_cast<double>(y), 0, 0}, true, true});
        },
        [] { ui::hide_popover(); },
        popup_menu,
    });
    StatusNotifierItem::Handlers handlers;
    handlers.activate = [](int x, int y) {
        record({{"event", "trayActivate"}, {"x", x}, {"y", y}, {"ignored", clicks->showing_menu()}});
        clicks->activate(x, y);
    };
    handlers.context_menu = [](int x, int y) { clicks->context_menu(x, y); };
    handlers.secondary_activate = [] { clicks->secondary_activate(); };
    handlers.menu_chosen = [](std::string_view id) {
        record({{"event", "trayMenuChosen"}, {"id", std::string(id)}});
        menu::on_menu_event(menu_environment(), id);
    };
    handlers.menu_opened = [](const std::string& sender) { clicks->menu_opened(sender); };
    handlers.menu_closed = [](const std::string& sender) { clicks->menu_closed(sender); };
    handlers.peer_gone = [](const std::string& name) { clicks->owner_gone(name); };
    handlers.registration = [](bool registered) { record({{"event", "trayRegistered"}, {"ok", registered}}); };
    item = new StatusNotifierItem(std::move(handlers), install_theme_icons());
    if (auto error = item->export_on(connection)) return error;

    Environment& environment = tray->environment;
    environment.backend = item;
    environment.observe = [](const json& snapshot) { pindle::runtime::observe_state(snapshot); };
    environment.visible = window_visible;
    environment.emit_state = [](std::string_view label, const json& snapshot) {
        Shell::shared().emit_to(label, "vpn-state", snapshot);
    };
    environment.open_welcome = [] { on_main([] { ui::open("welcome"); }); };
    environment.exit = [] { quit::exit_without_host_quit(); };
    environment.uninstall_in_flight = [] { return UninstallGuard::any(); };
    environment.onboarding_lock = &ui::state().onboarding_lock;
    environment.onboarding = &ui::state().onboarding;
    manage(tray);

    commands::update_tray_slot() = [](const json& snapshot) {
        // Windows are touched on the main thread: a worker's call hands the
        // deliveries there, in order.
        auto tray = managed();
        if (!tray) return;
        if (MainThread::is_main()) {
            update_tray(tray->state, tray->environment, snapshot);
            return;
        }
        Environment off_main = tray->environment;
        off_main.visible = nullptr;
        off_main.emit_state = nullptr;
        std::optional<std::uint64_t> refused;
        if (!update_tray(tray->state, off_main, snapshot)) {
            refused = revision_of(snapshot);
            if (!refused) return;
        }
        // A reply that no mapped window lacks, as every status poll of an
        // idle tunnel is, wakes no main thread; a window mapped after this
        // look is sent the newest as it appears. Else only the newest goes
        // out, so an older reply never reaches a window after a newer one;
        // the reply to a page's own request is answered after this step, on
        // the same thread.
        if (!sends_pending(
                tray->state, [](std::string_view label) { return Shell::shared().mapped(label); }, refused))
            return;
        MainThread::post([tray, refused] { show_latest(tray->state, tray->environment, refused); });
    };
    ui::Hooks hooks;
    hooks.push_latest_state = [](WebWindow& window) {
        if (auto tray = managed()) push_latest(tray->state, tray->environment, window.label);
    };
    hooks.page_can_fit = [] {
        auto tray = managed();
        return tray && latest_past_loading(tray->state);
    };
    hooks.wake = [] {
        if (auto tray = managed()) tray->state.wake->fire();
    };
    ui::set_hooks(std::move(hooks));
    return std::nullopt;
}

void start(bool present_first) {
    auto tray = managed();
    if (!tray) return;
    status::Environment environment;
    environment.request = host_request;
    environment.any_visible = any_window_mapped;
    environment.update_tray = [](const json& snapshot) { commands::update_tray_hook()(snapshot); };
    environment.present = [] { on_main([] { ui::present(); }); };
    environment.periods = status_periods();
    // Runs on the thread whose executor the wake was made with, sharing that wake with the hook.
    TaskRuntime::shared().spawn_on_status_thread(status::run(std::move(environment), tray->state.wake, present_first));
}

}  // namespace wrenfield::tray
