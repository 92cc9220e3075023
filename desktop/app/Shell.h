#pragma once
// The window shell: a single-instance GtkApplication on X11 whose windows
// each hold one WebKit web view. All views share one persistent web context,
// so local storage and its events cross windows. Every page of the app is
// served from the "velko" scheme, and two scripts run before the page's own:
// the frame marker and the page's bridge (window.__VELKO__), whose commands
// arrive through a script message handler with reply. The caller of a
// command is always the web view that sent it, never a value in the message.
// The web context lives while a window does: once the last one is gone it is
// released, and WebKit ends its web and network processes; the next window
// makes a new one on the same data folders.
//
// Thread safety: main thread only, except where a member says otherwise.
// Failure: run() answers the process's exit status (101 for a start-up
// failure, with its message printed on standard error).
// Limits: one Shell per process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/AppConfig.h"

namespace wrenfield {

struct WebWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // The transparent header bar with the window buttons over the page, in
    // a window with an overlay title bar; none otherwise.
    GtkWidget* title_bar = nullptr;
};

// Pins a window's inner size: the user cannot resize it, fit_window can.
void fix_size(GtkWindow* window, int width, int height);
// Whether the last fix_size asked this inner size of the realized window.
// The window's own size lags behind a resize the window manager has not
// answered yet, so a fit compares with what it asked too: else a fit back to
// the size the window still has while it shrinks would be taken as done.
bool size_asked(GtkWindow* window, int width, int height);

// What the shell sets in its own environment for WebKit's web processes,
// which inherit it: a program the app starts for the user must not, so each
// such variable is unset in `context`, or given the user's own value back. For any thread once run() has begun.
void unset_web_process_environment(GAppLaunchContext* context);

class Shell {
public:
    static Shell& shared();

    // Builds the shell and runs the loop; answers the exit status.
    int run(const std::vector<std::string>& arguments);

    GtkApplication* application() const { return application_; }
    // None while no window is up.
    WebKitWebContext* web_context() const { return context_; }
    // Releases the web context when no window holds one.
    void release_context_if_unused();

    WebWindow* window(std::string_view label);
    // Creates the window from its definition, hidden, loading the app's page.
    WebWindow* create_window(const WindowDefinition& definition);
    std::vector<WebWindow*> windows();

    // Sends an event to one window's page; false when it has no such window.
    bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
    void emit_all(std::string_view event, const nlohmann::json& payload);

    // An exit request: from quit_app, the menu, a signal or the shell.
    void request_exit(int code);
    // The shell's exit clean-up (the agent socket, the journal's clean-exit
    // record and its flush), once per process; any thread.
    static void finish_run();

    // Shows the app on request, or remembers the request until set-up.
    void present_or_defer();

    bool background() const { return background_; }

    // Hooks for the test build, run once the loop is ready.
    std::vector<std::function<void()>> ready_hooks;
    std::function<void(const WebWindow&, const char* uri)> page_loaded_hook;
    // An event sent to a window's page (payload set) or the window mapped
    // (payload null), in the order the shell did them.
    std::function<void(const WebWindow&, std::string_view event, const nlohmann::json* payload)> window_event_hook;
    // Test build only: extra pages served on the scheme, and addresses a
    // window may be sent to once although they are not the app's origin.
    std::function<std::optional<std::string>(const char* uri)> fixture_pages;
    std::vector<std::string> navigation_exceptions;
    bool take_navigation_exception(const std::string& uri);

    // The windows mapped now, by label; for any thread (the status loop and
    // the tray's updates look here rather than wake the main thread).
    bool mapped(std::string_view label) const;
    bool any_mapped() const;
    std::unique_ptr<WebWindow> release_window(std::string_view label);

private:
    Shell() = default;
    bool build_context();
    void forward_urls(const std::vector<std::string>& arguments);
    static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer);
    static void on_startup(GApplication*, gpointer);
    static void on_activate(GApplication*, gpointer);

    void set_mapped(const std::string& label, bool mapped);
    mutable std::mutex mapped_lock_;
    std::set<std::string, std::less<>> mapped_;

    GtkApplication* application_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
    bool background_ = false;
    bool first_launch_seen_ = false;
    bool started_ = false;
    std::string start_error_;
    int exit_code_ = 0;
};

}  // namespace wrenfield
