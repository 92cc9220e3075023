#include "desktop/app/Ui.h"

#include <malloc.h>
#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "desktop/app/MainThread.h"
#include "desktop/app/NativeBridge.h"
#include "desktop/app/TaskRuntime.h"
#include "platform/DevelopmentSettings.h"

namespace wrenfield::ui {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex hooks_lock;
Hooks& hooks() {
    static auto* h = new Hooks();
    return *h;
}
// Answers a copy, so the hooks run without the lock and may themselves reach set_hooks.
Hooks current_hooks() {
    std::lock_guard guard(hooks_lock);
    return hooks();
}

bool visible(WebWindow* window) { return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window)); }

PhysicalMonitor describe(GdkMonitor* monitor) {
    GdkRectangle frame;
    GdkRectangle work;
    gdk_monitor_get_geometry(monitor, &frame);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    // GDK reports application pixels; the device pixels are that times the
    // scale.
    auto physical = [scale](const GdkRectangle& r) {
        // Widened to 64 bits before the multiplication; at scale 2 a 1920 x 1080 monitor becomes
        // 3840 x 2160.
        return PixelRect{std::int64_t{r.x} * scale, std::int64_t{r.y} * scale, std::int64_t{r.width} * scale,
                         std::int64_t{r.height} * scale};
    };
    return PhysicalMonitor{physical(frame), physical(work), static_cast<double>(scale)};
}

// Gives up a popover's wait for its size before its map (below).
void stop_sizing();

}  // namespace

// Centres the window on its monitor's work area (the primary monitor's
// before it has one), then keeps it inside the margins.
void center_and_keep(GtkWindow* window) {
    auto monitor = window_monitor(window);
    if (!monitor) monitor = primary_monitor();
    if (monitor) {
        const auto s = static_cast<std::int64_t>(window_scale(window));
        int w = 0;
        int h = 0;
        gtk_window_get_size(window, &w, &h);
        const PixelRect& area = monitor->work_area;
        // The area is in device pixels and GTK moves in application pixels. At scale 2, a window
        // 800 wide in an area 3840 wide from 0 gives (3840 - 1600) / 2 = 1120, and divided by 2
        // the left edge is 560.
        gtk_window_move(window, static_cast<int>((area.x + (area.width - w * s) / 2) / s),
                        static_cast<int>((area.y + (area.height - h * s) / 2) / s));
    }
    keep_in_work_area(window);
}

namespace {

void center_and_keep_window(WebWindow& window) { ui::center_and_keep(window.window); }

// Takes onboarding_lock itself, so it must not be called with that lock held; dismiss_onboarding,
// which holds it, reads the field directly.
bool welcome_connected() {
    auto& ui = state();
    std::lock_guard guard(ui.onboarding_lock);
    return ui.onboarding.connected;
}

// Removes the matching pending reveal; true when this caller took it.
bool take_reveal(std::string_view label, std::optional<Clock::time_point> created_at) {
    auto& ui = state();
    std::lock_guard guard(ui.reveals_lock);
    auto it = std::find_if(ui.pending_reveals.begin(), ui.pending_reveals.end(), [&](const PendingReveal& r) {
        // The time tells one build from the next under the same label: a fallback left from an
        // earlier build finds no match and leaves the later entry alone. Without a time the first
        // entry of the label is taken.
        return r.label == label && (!created_at || r.created_at == *created_at);
    });
    if (it == ui.pending_reveals.end()) return false;
    ui.pending_reveals.erase(it);
    return true;
}

void reveal(WebWindow& window, bool center) {
    // The popover lands under the tray item, wherever it was built.
    if (window.label == "main") {
        // The pending entry must be gone by now; with it still there, show_popover would take the
        // popover as being built and return.
        show_popover();
        return;
    }
    if (center) center_and_keep_window(window);
    // The page draws the latest snapshot before its first frame is seen.
    push_latest_state(window);
    gtk_widget_show(GTK_WIDGET(window.window));
    gtk_window_present(window.window);
    on_surface_shown(window);
}

// Runs off the main thread through the wait and posts only the reveal. The label is taken by value
// because the coroutine outlives its caller.
asio::awaitable<void> reveal_fallback(std::string label, Clock::time_point created_at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, reveal_delay());
    co_await timer.async_wait(asio::use_awaitable);
    std::function<void()> step = [label, created_at] {
        // Taking the entry decides who reveals: if a click, a close or another reveal has removed
        // it during the wait, this step does nothing.
        if (!take_reveal(label, created_at)) return;
        WebWindow* window = Shell::shared().window(label);
        if (window == nullptr) return;
        reveal(*window, !(label == "welcome" && welcome_connected()));
    };
    MainThread::post(step);
}

bool popover_building() {
    auto& ui = state();
    std::lock_guard guard(ui.reveals_lock);
    return std::any_of(ui.pending_reveals.begin(), ui.pending_reveals.end(),
                       [](const PendingReveal& r) { return r.label == "main"; });
}

void cancel_release() {
    auto& ui = state();
    if (ui.release_timer != 0) g_source_remove(ui.release_timer);
    ui.release_timer = 0;
}

// Builds the popover that was let go, hidden; its page's first fit (or the
// reveal fallback) shows it, so it never maps before its page has laid
// itself out, with its fonts, at the size it asked for.
void rebuild_popover() {
    auto& ui = state();
    const auto created_at = Clock::now();
    ui.popover_fitted = false;
    {
        std::lock_guard guard(ui.reveals_lock);
        ui.pending_reveals.push_back({"main", created_at});
    }
    const WindowDefinition* definition = config().window("main");
    WebWindow* built = definition != nullptr ? Shell::shared().create_window(*definition) : nullptr;
    if (built == nullptr) {
        take_reveal("main", created_at);
        return;
    }
    // Its X window and the view's drawing are set up while WebKit starts the
    // page's processes, not after the page has loaded.
    gtk_widget_realize(GTK_WIDGET(built->window));
    TaskRuntime::shared().spawn(reveal_fallback("main", created_at));
}

bool page_can_fit() {
    const Hooks h = current_hooks();
    return h.page_can_fit && h.page_can_fit();
}

void finish_building(const std::string& label) {
    auto& ui = state();
    std::lock_guard guard(ui.building_lock);
    std::erase(ui.building, label);
}

}  // namespace

Ui& state() {
    static auto* ui = new Ui();
    return *ui;
}

std::chrono::milliseconds reveal_delay() {
    if (const auto shortened = platform::developmentSetting(platform::DevelopmentSetting::revealDelayMs)) {
        const long value = std::strtol(shortened->c_str(), nullptr, 10);
        // strtol gives 0 for text that is no number, so such a setting, zero and negatives all
        // fall back to five seconds; "250" gives 250 ms.
        if (value > 0) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(5);
}

std::chrono::milliseconds popover_release_delay() {
    if (const auto set = platform::developmentSetting(platform::DevelopmentSetting::popoverReleaseMs)) {
        const long value = std::strtol(set->c_str(), nullptr, 10);
        if (value > 0) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(10);
}

std::chrono::milliseconds popover_size_wait() {
    if (const auto set = platform::developmentSetting(platform::DevelopmentSetting::popoverSizeWaitMs)) {
        const long value = std::strtol(set->c_str(), nullptr, 10);
        if (value > 0) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(1);
}

void on_page_loaded(WebWindow& window) {
    // A popover waiting for its reveal gets the state to draw and fit to
    // while still hidden; its fit shows it.
    if (window.label == "main" && popover_building()) push_latest_state(window);
}

void release_popover_later() {
    cancel_release();
    const auto delay = static_cast<guint>(std::min<std::int64_t>(popover_release_delay().count(), G_MAXUINT));
    state().release_timer = g_timeout_add(
        delay,
        [](gpointer) -> gboolean {
            // Cleared first, because returning G_SOURCE_REMOVE ends this source and cancel_release
            // must not remove its id again.
            state().release_timer = 0;
            // Looked up as the timer fires: by then the popover may be gone, shown again or
            // awaiting its reveal, and is left alone.
            WebWindow* main = Shell::shared().window("main");
            // The window goes with its view; a task that still holds the
            // view keeps only that until it ends.
            if (main == nullptr || visible(main) || popover_building()) return G_SOURCE_REMOVE;
            gtk_widget_destroy(GTK_WIDGET(main->window));
            // What the page's structures in this process held goes back to
            // the system once the window's record is gone (a later turn).
            MainThread::post([] { malloc_trim(0); });
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void set_hooks(Hooks replacement) {
    std::lock_guard guard(hooks_lock);
    hooks() = std::move(replacement);
}

void on_surface_shown(WebWindow& window) {
    const Hooks h = current_hooks();
    if (h.push_latest_state) h.push_latest_state(window);
    if (h.wake) h.wake();
}

void push_latest_state(WebWindow& window) {
    const Hooks h = current_hooks();
    if (h.push_latest_state) h.push_latest_state(window);
}

void wake_status() {
    const Hooks h = current_hooks();
    if (h.wake) h.wake();
}

bool any_visible() {
    for (const char* label : {"main", "settings", "welcome"}) {
        if (visible(Shell::shared().window(label))) return true;
    }
    return false;
}

void hide_main() {
    // One on its way to its map stays hidden.
    stop_sizing();
    WebWindow* main = Shell::shared().window("main");
    if (!visible(main)) return;
    gtk_widget_hide(GTK_WIDGET(main->window));
    release_popover_later();
    if (state().popover_shown.exchange(false)) interaction("vpn.view.close", "connection");
}

// Raises an existing window; otherwise it queues a build and returns before there is a window.
// Main thread only, as the first path calls GTK directly.
void open(std::string_view label_view) {
    const std::string label(label_view);
    auto& ui = state();
    if (WebWindow* window = Shell::shared().window(label)) {
        std::optional<bool> center;
        {
            std::lock_guard guard(ui.reveals_lock);
            auto it = std::find_if(ui.pending_reveals.begin(), ui.pending_reveals.end(),
                                   [&](const PendingReveal& r) { return r.label == label; });
            if (it != ui.pending_reveals.end()) {
                // With the default of five seconds, a second open two seconds after the first
                // returns and leaves the reveal to the page or the fallback; after six seconds it
                // removes the entry and shows the window itself.
                if (Clock::now() - it->created_at < reveal_delay()) return;
                ui.pending_reveals.erase(it);
                center = true;
            }
        }
        if (center && !(label == "welcome" && welcome_connected())) center_and_keep_window(*window);
        gtk_window_deiconify(window->window);
        push_latest_state(*window);
        gtk_widget_show(GTK_WIDGET(window->window));
        gtk_window_present(window->window);
        on_surface_shown(*window);
        return;
    }
    {
        std::lock_guard guard(ui.building_lock);
        // The window does not exist yet, so this list is what keeps a second request from starting
        // a second build.
        if (std::find(ui.building.begin(), ui.building.end(), label) != ui.building.end()) return;
        ui.building.push_back(label);
    }
    const auto created_at = Clock::now();
    {
        std::lock_guard guard(ui.reveals_lock);
        std::erase_if(ui.pending_reveals, [&](const PendingReveal& r) { return r.label == label; });
        ui.pending_reveals.push_back({label, created_at});
    }
    // The build task waits on the blocking pool while the main thread builds
    // the window, then arms the reveal fallback.
    std::function<bool()> build = [label] {
        std::function<bool()> step = [label] {
            const WindowDefinition* definition = config().window(label);
            return definition != nullptr && Shell::shared().create_window(*definition) != nullptr;
        };
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        // Either callback settles the promise, so the wait ends whichever of them runs; when
        // nothing was posted, there is no wait.
        const bool posted =
            MainThread::post([promise, step] { promise->set_value(step()); }, [promise] { promise->set_value(false); });
        return posted && future.get();
    };
    // The wait needs a thread other than the main one: there it would block the very loop that has
    // to run the step.
    asio::post(TaskRuntime::shared().blocking_pool(), [label, created_at, build] {
        const bool built = build();
        if (!built) {
            take_reveal(label, created_at);
        } else {
            TaskRuntime::shared().spawn(reveal_fallback(label, created_at));
        }
        finish_building(label);
    });
}

void present() {
    bool in_onboarding = false;
    {
        auto& ui = state();
        std::lock_guard guard(ui.onboarding_lock);
        // Copied out so that the lock is free again for finish_onboarding, which takes it too.
        in_onboarding = ui.onboarding.welcome == Welcome::shown && !ui.onboarding.connected;
    }
    if (in_onboarding) {
        open("welcome");
        return;
    }
    finish_onboarding();
    show_popover();
}

std::optional<PointF> place_popover(WebWindow& window, double width, double height) {
    PopoverPlacement input;
    const Hooks h = current_hooks();
    if (h.tray_rect) input.anchor = h.tray_rect();
    if (!input.anchor) {
        auto& ui = state();
        std::lock_guard guard(ui.anchor_lock);
        input.anchor = ui.anchor;
    }
    for (const auto& monitor : monitors()) input.monitors.push_back(to_points(monitor));
    auto primary = primary_monitor();
    if (primary) input.main_work_area = to_points(*primary).work_area;
    // No tray button window here: the popover's own scale, then the main
    // display's, then 1.
    input.scale =
        choose_scale({window_scale(window.window), primary ? std::optional<double>(primary->scale) : std::nullopt});
    input.width = width;
    input.height = height;
    auto point = place_popover(input);
    if (!point) return std::nullopt;
    point = PointF{std::round(point->x), std::round(point->y)};
    gtk_window_move(window.window, static_cast<int>(point->x), static_cast<int>(point->y));
    return point;
}

namespace {

// Main thread only: the popover whose map waits for its X window to take
// the size just fitted, until when it waits, and the size last sent to it.
GtkWindow* sizing_popover = nullptr;
Clock::time_point sizing_until;
guint sizing_timer = 0;
int sizing_width = 0;
int sizing_height = 0;

void stop_sizing() {
    if (sizing_timer != 0) g_source_remove(sizing_timer);
    sizing_timer = 0;
    sizing_popover = nullptr;
}

void map_popover(WebWindow& main) {
    state().popover_shown = true;
    push_latest_state(main);
    gtk_widget_show(GTK_WIDGET(main.window));
    gtk_window_present(main.window);
    on_surface_shown(main);
}

// Places the unmapped popover and sends its X window the size its page
// fitted, when that differs from the one sent last, and answers whether the
// X server has that size yet.
bool fitted_size_taken(WebWindow& popover) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(popover.window, &width, &height);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(popover.window));
    if (native == nullptr) return true;
    if (width != sizing_width || height != sizing_height) {
        // The X window itself is moved too: the toolkit's own move waits
        // behind the same unanswered configure.
        if (const auto point = place_popover(popover, width, height))
            gdk_window_move_resize(native, static_cast<int>(point->x), static_cast<int>(point->y), width, height);
        else
            gdk_window_resize(native, width, height);
        sizing_width = width;
        sizing_height = height;
    }
    return gdk_window_get_width(native) == width && gdk_window_get_height(native) == height;
}

gboolean on_sizing_tick(gpointer) {
    WebWindow* main = Shell::shared().window("main");
    if (main == nullptr || main->window != sizing_popover) {
        sizing_timer = 0;
        sizing_popover = nullptr;
        return G_SOURCE_REMOVE;
    }
    // A page that fits itself again meanwhile is sent its new size.
    if (!fitted_size_taken(*main) && Clock::now() < sizing_until) return G_SOURCE_CONTINUE;
    sizing_timer = 0;
    sizing_popover = nullptr;
    map_popover(*main);
    return G_SOURCE_REMOVE;
}

}  // namespace

void show_popover() {
    WebWindow* main = Shell::shared().window("main");
    if (main == nullptr) {
        rebuild_popover();
        return;
    }
    // Being built: its reveal shows it.
    if (popover_building()) return;
    // Already on its way to its map.
    if (sizing_popover == main->window) return;
    cancel_release();
    // Asked for before its page has laid itself out (the start's popover, as
    // the host first answers or the tray is first clicked): its first fit
    // shows it, as it does a popover built again, never a blank window at
    // the size it was built with. A page that cannot fit yet, the host still
    // loading, is shown at once with its loading view.
    if (!state().popover_fitted && page_can_fit()) {
        const auto created_at = Clock::now();
        {
            std::lock_guard guard(state().reveals_lock);
            state().pending_reveals.push_back({"main", created_at});
        }
        push_latest_state(*main);
        TaskRuntime::shared().spawn(reveal_fallback("main", created_at));
        return;
    }
    // Not yet mapped, its X window takes the size just fitted before the map:
    // the toolkit holds its own resize back while an earlier configure of the
    // window is unanswered, and would map it at the size it was built with.
    // A window manager answers that resize like any other request, and one
    // slow to answer would take the window in at its old size: the map waits
    // until the X server reports the new one (popover_size_wait at most).
    GtkWidget* widget = GTK_WIDGET(main->window);
    if (gtk_widget_get_window(widget) != nullptr && !gtk_widget_get_mapped(widget)) {
        sizing_width = 0;
        sizing_height = 0;
        if (!fitted_size_taken(*main)) {
            sizing_popover = main->window;
            sizing_until = Clock::now() + popover_size_wait();
            sizing_timer = g_timeout_add(5, on_sizing_tick, nullptr);
            return;
        }
    } else {
        int width = 0;
        int height = 0;
        gtk_window_get_size(main->window, &width, &height);
        place_popover(*main, width, height);
    }
    map_popover(*main);
}

void hide_popover() {
    if (Shell::shared().window("main") == nullptr) return;
    hide_main();
    // Hiding the whole application has no counterpart here.
}

void toggle_popover(const Anchor& anchor) {
    auto& ui = state();
    {
        std::lock_guard guard(ui.anchor_lock);
        ui.anchor = anchor;
    }
    WebWindow* main = Shell::shared().window("main");
    if (main != nullptr && visible(main)) {
        hide_popover();
        return;
    }
    // A second click while it is being built, or waits for its size, takes
    // the first one back.
    if (main != nullptr && sizing_popover == main->window) {
        stop_sizing();
        release_popover_later();
        return;
    }
    if (popover_building()) {
        take_reveal("main", std::nullopt);
        release_popover_later();
        return;
    }
    std::optional<Clock::time_point> hidden_at;
    {
        std::lock_guard guard(ui.focus_lock);
        hidden_at = ui.focus_hidden_at;
    }
    const auto now = Clock::now();
    if (hidden_at && (now < *hidden_at || now - *hidden_at < reopen_guard)) return;
    finish_onboarding();
    show_popover();
}

void focus_lost_main() {
    WebWindow* main = Shell::shared().window("main");
    // A hide by click may be followed by a loss of focus; the popover is no longer visible then,
    // so no time is stamped and the next click reopens it at once.
    if (!visible(main)) return;
    hide_main();
    auto& ui = state();
    std::lock_guard guard(ui.focus_lock);
    ui.focus_hidden_at = Clock::now();
}

std::optional<std::string> keep_in_work_area(GtkWindow* window) {
    auto monitor = window_monitor(window);
    if (!monitor) return std::nullopt;
    const double scale = window_scale(window);
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    const auto s = static_cast<std::int64_t>(scale);
    const PixelPoint now{x * s, y * s};
    // The qualified name picks the geometry function of the outer namespace, not this one.
    // Positions go in as device pixels and come back divided: at scale 2, x = 300 is passed as
    // 600.
    const PixelPoint kept = wrenfield::keep_in_work_area(monitor->work_area, now, w * s, h * s, scale);
    if (kept != now) gtk_window_move(window, static_cast<int>(kept.x / s), static_cast<int>(kept.y / s));
    return std::nullopt;
}

void dismiss_onboarding() {
    auto& ui = state();
    std::lock_guard guard(ui.onboarding_lock);
    // Only the step from shown to dismissed is reported, so repeated calls send nothing more.
    if (ui.onboarding.welcome == Welcome::shown) {
        interaction(ui.onboarding.connected ? "vpn.onboarding.finish" : "vpn.onboarding.dismiss", "onboarding");
    }
    ui.onboarding.welcome = Welcome::dismissed;
}

void finish_onboarding() {
    if (!welcome_connected()) return;
    dismiss_onboarding();
    WebWindow* welcome = Shell::shared().window("welcome");
    if (welcome == nullptr) return;
    Shell::shared().emit_all("onboarding-dismissed", nullptr);
    on_window_closed("welcome");
    destroy_later(welcome->window);
}

void destroy_later(GtkWindow* window) {
    // A weak reference: a window that is gone by the time the step runs
    // (another request destroyed it in the same turn) clears it.
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        // GObject keeps the address of the weak reference, so it stays on the heap in one place
        // and is cleared before its memory is freed.
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(weak.get(), window);
    MainThread::post([weak] {
        // A successful get adds a reference, which keeps the window alive through the destroy and
        // is dropped at the end.
        GObject* held = static_cast<GObject*>(g_weak_ref_get(weak.get()));
        if (held == nullptr) return;
        if (!gtk_widget_in_destruction(GTK_WIDGET(held))) gtk_widget_destroy(GTK_WIDGET(held));
        g_object_unref(held);
    });
}

void on_window_closed(std::string_view label) {
    auto& ui = state();
    {
        // A left-over "main" entry would make the next tray click take back a build that is gone
        // instead of starting one.
        std::lock_guard guard(ui.reveals_lock);
        std::erase_if(ui.pending_reveals, [&](const PendingReveal& r) { return r.label == label; });
    }
    {
        std::lock_guard guard(ui.building_lock);
        std::erase(ui.building, std::string(label));
    }
    if (label == "welcome") {
        std::lock_guard guard(ui.frameless_lock);
        ui.welcome_frameless = false;
    }
}

namespace {
asio::awaitable<void> detached_request(nlohmann::json request) {
    native::Outcome ignored = co_await native::request(std::move(request));
    (void)ignored;
}
}  // namespace

void interaction(std::string action, std::string placement) {
    nlohmann::json request = {
        {"operation", "analyticsInteraction"}, {"analyticsAction", action}, {"analyticsPlacement", placement}};
    // Only queues the request, so dismiss_onboarding can call it with its lock held.
    TaskRuntime::shared().spawn(detached_request(std::move(request)));
}

void cancel_onboarding() {
    nlohmann::json request = {{"operation", "cancelOnboarding"}};
    TaskRuntime::shared().spawn(detached_request(std::move(request)));
}

std::vector<PhysicalMonitor> monitors() {
    std::vector<PhysicalMonitor> all;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return all;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) all.push_back(describe(gdk_display_get_monitor(display, i)));
    return all;
}

std::optional<PhysicalMonitor> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display may name no primary monitor; the first one then stands in.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    return describe(monitor);
}

std::optional<PhysicalMonitor> window_monitor(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    // A window that is not realized has no GdkWindow, so its position finds the monitor instead.
    GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native) : nullptr;
    if (monitor == nullptr) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(window, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (monitor == nullptr) return std::nullopt;
    return describe(monitor);
}

double window_scale(GtkWindow* window) {
    // At least 1, because callers divide by it.
    return static_cast<double>(std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 1));
}

}  // namespace wrenfield::ui
