#pragma once
// The shared window state and the operations on the three windows: opening
// and revealing settings and welcome, the popover's show, hide, toggle and
// placement under the tray item, keeping windows inside their work area,
// and the end of onboarding.
//
// Thread safety: the state's fields each have their own lock, never two held
// at once and none held while a window is touched. The operations touch GTK
// and run on the main thread; called from a worker they are posted there.
// Failure: window operations ignore the toolkit's failures, except
// keep_in_work_area, which answers an error text.
// Limits: the reveal fallback fires 5 s after a creation (shortened by
// VELKO_TEST_REVEAL_DELAY_MS in the test build). A popover hidden for 10 s
// (VELKO_TEST_POPOVER_RELEASE_MS in the test build) is destroyed with its
// web view, so that its web process ends while nothing is shown; the next
// show builds it again and maps it once its page has drawn.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/Geometry.h"
#include "desktop/app/Shell.h"

namespace wrenfield::ui {

enum class Welcome { not_shown, shown, dismissed };

struct Onboarding {
    std::string last_phase;
    bool connected = false;
    Welcome welcome = Welcome::not_shown;
};

struct PendingReveal {
    std::string label;
    std::chrono::steady_clock::time_point created_at;
};

struct Ui {
    std::mutex anchor_lock;
    std::optional<Anchor> anchor;
    std::mutex focus_lock;
    std::optional<std::chrono::steady_clock::time_point> focus_hidden_at;
    std::mutex onboarding_lock;
    Onboarding onboarding;
    std::mutex frameless_lock;
    bool welcome_frameless = false;
    std::mutex reveals_lock;
    std::vector<PendingReveal> pending_reveals;
    std::mutex building_lock;
    std::vector<std::string> building;
    std::atomic<bool> popover_shown{false};
    // Main thread only: the timer that lets the hidden popover go.
    guint release_timer = 0;
    // Main thread only: the popover's page, as it is now built, has fitted
    // its window at least once.
    bool popover_fitted = false;
};

Ui& state();

inline constexpr std::chrono::milliseconds reopen_guard{350};
std::chrono::milliseconds reveal_delay();
std::chrono::milliseconds popover_release_delay();
// How long a popover's map waits for the X server to take its fitted size.
std::chrono::milliseconds popover_size_wait();

// What the tray and status loop wire in (none until they are set).
struct Hooks {
    std::function<void(WebWindow&)> push_latest_state;
    std::function<void()> wake;
    std::function<std::optional<Anchor>()> tray_rect;
    // Whether the host's latest snapshot lets a page lay itself out: one
    // that is past loading.
    std::function<bool()> page_can_fit;
};
void set_hooks(Hooks hooks);
void on_surface_shown(WebWindow& window);
void push_latest_state(WebWindow& window);
// Asks the status loop for a fresh snapshot now (any thread).
void wake_status();

// Main thread.
bool any_visible();
void hide_main();
void open(std::string_view label);
void present();
// Shows the popover; one that was let go is built again, hidden, and shown
// once its page has laid itself out with its fonts and fitted it (or by the
// reveal fallback).
void show_popover();
// Lets the popover go once it has stayed hidden for the release delay.
void release_popover_later();
// A window's page has loaded: a popover being built again is shown.
void on_page_loaded(WebWindow& window);
void hide_popover();
void toggle_popover(const Anchor& anchor);
// Moves the popover under the tray item for that size; where, when it could
// be placed.
std::optional<PointF> place_popover(WebWindow& window, double width, double height);
std::optional<std::string> keep_in_work_area(GtkWindow* window);
void center_and_keep(GtkWindow* window);
void finish_onboarding();
void dismiss_onboarding();
void on_window_closed(std::string_view label);
// Destroys the window on a later turn of the loop, unless it is gone by then.
void destroy_later(GtkWindow* window);
void focus_lost_main();

// Any thread: a detached host request.
void interaction(std::string action, std::string placement);
void cancel_onboarding();

// The monitor facts placement and fitting need, from GDK.
std::vector<PhysicalMonitor> monitors();
std::optional<PhysicalMonitor> primary_monitor();
std::optional<PhysicalMonitor> window_monitor(GtkWindow* window);
double window_scale(GtkWindow* window);

}  // namespace wrenfield::ui
