#include "desktop/app/Shell.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "Brisko/Brand.h"
#include "desktop/agent/AgentControl.h"
#include "desktop/agent/Transport.h"
#include "desktop/app/Commands.h"
#include "desktop/app/DiagnosticReporting.h"
#include "desktop/app/Gate.h"
#include "desktop/app/HostEntry.h"
#include "desktop/app/Journal.h"
#include "desktop/app/MainThread.h"
#include "desktop/app/PageScripts.h"
#include "desktop/app/QuitFlow.h"
#include "desktop/app/Startup.h"
#include "desktop/app/TaskRuntime.h"
#include "desktop/app/TrayService.h"
#include "desktop/app/Ui.h"
#include "desktop/app/ui/AssetServer.h"
#include "desktop/app/ui/PageDrawing.h"
#include "desktop/diagnostics/NetworkConflicts.h"
#include "desktop/diagnostics/runtime/Runtime.h"

namespace wrenfield {
namespace {

using nlohmann::json;

std::atomic<bool> pending_show{false};
// Set by the stop signals' handler (below); async-signal-safe.
std::atomic<bool> stop_signalled{false};

// Every answer of the app's origin comes from the embedded interface; only the
// HTML page carries the content-security policy.
void serve(WebKitURISchemeRequest* request, std::string_view body, const char* type,
           const std::string* content_security_policy) {
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (auto& fixtures = Shell::shared().fixture_pages; fixtures && uri != nullptr) {
        if (auto page = fixtures(uri)) {
            serve(request, *page,
                  page->find("<html") != std::string::npos ? "text/html; charset=utf-8"
                                                           : "text/javascript; charset=utf-8",
                  &config().content_security_policy);
            return;
        }
    }
    if (uri == nullptr || !gate::is_app_origin(uri)) {
        refuse(request);
        return;
    }
    const auto answer = assets::answer(webkit_uri_scheme_request_get_path(request), config().page_origins);
    if (!answer) {
        refuse(request);
        return;
    }
    const std::string* policy = answer->content_security_policy ? &*answer->content_security_policy : nullptr;
    serve(request, answer->body, answer->content_type.c_str(), policy);
}

// Finishes a command's reply on the main thread, once.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void finish_reply(PendingReply* pending, const native::Outcome& outcome) {
    if (outcome.ok()) {
        const std::string text = outcome.value.dump(-1, ' ', true);
        JSCValue* value = jsc_value_new_from_json(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply, outcome.error->c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* window = static_cast<WebWindow*>(user_data);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    json parsed = json::object();
    if (char* text = jsc_value_to_json(message, 0)) {
        parsed = json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
        finish_reply(pending, native::Outcome::failure("invalid arguments: command"));
        return TRUE;
    }
    commands::Call call{window->label, window->view, parsed["command"].get<std::string>(),
                        parsed.value("args", json::object())};
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [pending, answered](native::Outcome outcome) {
        if (answered->exchange(true)) return;
        if (MainThread::is_main()) {
            finish_reply(pending, outcome);
            return;
        }
        auto shared = std::make_shared<native::Outcome>(std::move(outcome));
        // A reply the loop can no longer deliver is left to the process's end.
        MainThread::post([pending, shared] { finish_reply(pending, *shared); });
    };
    if (!commands::handle(call, answer) && !commands::handle_window_call(call, answer))
        answer(native::Outcome::failure("unknown command: " + call.name));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // The app itself loads pages without a user gesture through
        // webkit_web_view_load_uri; pages may navigate only within the origin.
        if (uri == nullptr || !gate::is_app_origin(uri)) {
            if (Shell::shared().take_navigation_exception(uri != nullptr ? uri : "")) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
    // Every notification counts, start and finish alike.
    journal::emit("startupCheckpoint", "pageLoad");
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* window = static_cast<WebWindow*>(user_data);
    if (Shell::shared().page_loaded_hook) Shell::shared().page_loaded_hook(*window, webkit_web_view_get_uri(view));
    ui::on_page_loaded(*window);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // WebKit's processes end with the app's own stop: no failure, no reload.
    if (stop_signalled.load()) return;
    journal::emit("uiEvent", "uiContentTerminated");
    // One reload, no retry; a view that can no longer take it is recorded.
    if (!WEBKIT_IS_WEB_VIEW(view) || gtk_widget_in_destruction(GTK_WIDGET(view))) {
        journal::emit("uiEvent", "navigationFailure");
        return;
    }
    webkit_web_view_reload(view);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer user_data) {
    auto* window = static_cast<WebWindow*>(user_data);
    if (window->label == "main") {
        // The popover is never closed, only hidden.
        ui::hide_main();
        return TRUE;
    }
    if (window->label == "welcome") {
        ui::dismiss_onboarding();
        Shell::shared().emit_all("onboarding-dismissed", nullptr);
        ui::cancel_onboarding();
    }
    ui::on_window_closed(window->label);
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user_data) {
    ui::push_latest_state(*static_cast<WebWindow*>(user_data));
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer user_data) {
    if (static_cast<WebWindow*>(user_data)->label == "main") ui::focus_lost_main();
    return FALSE;
}

// The agent endpoint: agents reach the host through native::request, and
// their changes reach the tray through its updater (set up before this).
void start_agent_endpoint() {
    agent_control::Endpoint endpoint;
    endpoint.native_request = [](nlohmann::json request) -> asio::awaitable<kestrow_agent::controller::HostOutcome> {
        native::Outcome outcome = co_await native::request(std::move(request));
        co_return kestrow_agent::controller::HostOutcome{std::move(outcome.value), std::move(outcome.error)};
    };
    // A change made by an agent shows at once, and its restarting or
    // uninstalled state ends the app as any other host reply does.
    endpoint.update_tray = [](const nlohmann::json& reply) {
        if (auto hook = commands::update_tray_hook()) hook(reply);
    };
    agent_control::start(TaskRuntime::shared().workers(), std::move(endpoint));
}

// Every exit path: the endpoint stops binding, and its socket goes.
void stop_agent_endpoint() {
    agent_control::SHUTDOWN.exchange(true);
    kestrow_agent::transport::platform::cleanup();
}

// SIGTERM and SIGINT: the handler only notes the stop and wakes the loop,
// which asks for the exit. The note is there before the loop sees anything
// else of the same stop (WebKit's processes and the display get the signal
// with the app when a session or a terminal ends), so those ends are taken
// as part of the stop, not as failures.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    stop_signalled.store(true);
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(stop_pipe[1], &byte, 1);
    errno = saved;
}

gboolean on_exit_signal(gint fd, GIOCondition, gpointer) {
    char drained[64];
    while (::read(fd, drained, sizeof drained) > 0) {}
    Shell::shared().request_exit(0);
    return G_SOURCE_CONTINUE;
}

bool watch_stop_signals() {
    if (!g_unix_open_pipe(stop_pipe, FD_CLOEXEC, nullptr)) return false;
    g_unix_set_fd_nonblocking(stop_pipe[0], TRUE, nullptr);
    g_unix_set_fd_nonblocking(stop_pipe[1], TRUE, nullptr);
    g_unix_fd_add(stop_pipe[0], G_IO_IN, on_exit_signal, nullptr);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// The display's end. During a stop by signal it is the session going away
// with the app, and the run ends as an orderly one; otherwise the toolkit's
// own handler ends the process, and the next run reports it.
XIOErrorHandler toolkit_display_handler = nullptr;

int on_display_lost(Display* display) {
    if (stop_signalled.load()) {
        Shell::finish_run();
        ::_exit(0);
    }
    return toolkit_display_handler != nullptr ? toolkit_display_handler(display) : 1;
}

}  // namespace

namespace {

constexpr const char* asked_size_key = "velko-asked-size";

struct AskedSize {
    int width = 0;
    int height = 0;
    bool with_frame = false;
};

}  // namespace

void fix_size(GtkWindow* window, int width, int height) {
    // A window that draws its own frame draws it inside its X window, around
    // the size the toolkit gives its content (a solid border without a
    // compositor, its shadow with one), and the hints bound the X window:
    // they get the frame's extents on top, or the page would be that much
    // narrower and shorter than it asked. The extents are read off a
    // realized window; one not yet realized keeps its visual and title bar
    // free to change, and the fit that follows its realization adds them.
    GtkWidget* widget = GTK_WIDGET(window);
    int extra_width = 0;
    int extra_height = 0;
    if (GdkWindow* native = gtk_widget_get_realized(widget) ? gtk_widget_get_window(widget) : nullptr) {
        int inner_width = 0;
        int inner_height = 0;
        gtk_window_get_size(window, &inner_width, &inner_height);
        extra_width = std::max(0, gdk_window_get_width(native) - inner_width);
        extra_height = std::max(0, gdk_window_get_height(native) - inner_height);
    }
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width + extra_width;
    hints.min_height = hints.max_height = height + extra_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(window, width, height);
    // Only a size asked with the frame's extents known is one the window
    // keeps; an earlier one is asked again once it is realized.
    auto* asked = static_cast<AskedSize*>(g_object_get_data(G_OBJECT(window), asked_size_key));
    if (asked == nullptr) {
        asked = new AskedSize;
        g_object_set_data_full(G_OBJECT(window), asked_size_key, asked,
                               [](gpointer data) { delete static_cast<AskedSize*>(data); });
    }
    *asked = {width, height, gtk_widget_get_realized(widget) != 0};
}

bool size_asked(GtkWindow* window, int width, int height) {
    const auto* asked = static_cast<const AskedSize*>(g_object_get_data(G_OBJECT(window), asked_size_key));
    return asked != nullptr && asked->with_frame && asked->width == width && asked->height == height;
}

namespace {

// Every window's icon, from the embedded 512 px drawing; none when it cannot
// be read (the toolkit's own icon then shows).
void set_window_icon() {
    const auto bytes = assets::file("/window-icon.png");
    if (!bytes) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    const bool read =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) != 0;
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != 0;
    if (read && closed) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    }
    g_object_unref(loader);
}

void make_transparent(GtkWidget* widget) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual != nullptr) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
}

// The configuration is built on a thread of its own with a large stack.
struct ConfigBuild {
    std::optional<AppConfig> config;
    std::string error;
};

void* build_config(void* data) {
    auto* build = static_cast<ConfigBuild*>(data);
    try {
        build->config = AppConfig::build();
    } catch (const std::exception& error) {
        build->error = error.what();
    }
    return nullptr;
}

}  // namespace

Shell& Shell::shared() {
    static auto* shell = new Shell();
    return *shell;
}

void Shell::set_mapped(const std::string& label, bool mapped) {
    std::lock_guard guard(mapped_lock_);
    if (mapped) {
        mapped_.insert(label);
    } else {
        mapped_.erase(label);
    }
}

bool Shell::mapped(std::string_view label) const {
    std::lock_guard guard(mapped_lock_);
    return mapped_.contains(label);
}

bool Shell::any_mapped() const {
    std::lock_guard guard(mapped_lock_);
    return !mapped_.empty();
}

WebWindow* Shell::window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<WebWindow*> Shell::windows() {
    std::vector<WebWindow*> all;
    for (auto& [label, window] : windows_) all.push_back(window.get());
    return all;
}

bool Shell::build_context() {
    const std::string base =
        std::string(g_get_user_data_dir()) + "/" + std::string(Brisko::Brand::bundleId) + "/webkit";
    const std::string cache =
        std::string(g_get_user_cache_dir()) + "/" + std::string(Brisko::Brand::bundleId) + "/webkit";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, std::string(app_scheme).c_str(), on_scheme_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    return context_ != nullptr;
}

WebWindow* Shell::create_window(const WindowDefinition& definition) {
    if (auto* existing = window(definition.label)) return existing;
    if (context_ == nullptr && !build_context()) return nullptr;
    auto owned = std::make_unique<WebWindow>();
    WebWindow* w = owned.get();
    w->label = definition.label;

    GtkWidget* widget = gtk_application_window_new(application_);
    w->window = GTK_WINDOW(widget);
    gtk_window_set_title(w->window, definition.title.c_str());
    gtk_window_set_default_size(w->window, static_cast<int>(definition.width), static_cast<int>(definition.height));
    // Not resizable by the user: the size hints pin the size, which only
    // fit_window changes (a GTK window that is not resizable ignores resize).
    fix_size(w->window, static_cast<int>(definition.width), static_cast<int>(definition.height));
    gtk_window_set_skip_taskbar_hint(w->window, definition.skip_taskbar);
    gtk_window_set_skip_pager_hint(w->window, definition.skip_taskbar);
    gtk_window_set_keep_above(w->window, definition.always_on_top);
    if (definition.all_workspaces) gtk_window_stick(w->window);
    if (definition.centred) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    // See-through only where a compositor blends the window with what lies
    // behind it; elsewhere the page is drawn opaque.
    const bool see_through = definition.transparent && gdk_screen_is_composited(gtk_widget_get_screen(widget));
    if (see_through) make_transparent(widget);
    gtk_window_set_decorated(w->window, definition.decorations);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allowed[] = {"velko://app/*", nullptr};
    WebKitUserScript* marker =
        webkit_user_script_new(std::string(page_scripts::frame_marker).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    WebKitUserScript* bridge =
        webkit_user_script_new(page_scripts::bridge(definition.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    const std::string world(page_scripts::bridge_world);
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(page_scripts::relay().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allowed, nullptr);
    webkit_user_content_manager_add_script(content, marker);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(marker);
    webkit_user_script_unref(bridge);
    webkit_user_script_unref(relay);
    if (definition.transparent && !see_through) {
        WebKitUserStyleSheet* opaque = webkit_user_style_sheet_new(
            std::string(page_scripts::opaque_frame_style).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_STYLE_LEVEL_USER, allowed, nullptr);
        webkit_user_content_manager_add_style_sheet(content, opaque);
        webkit_user_style_sheet_unref(opaque);
    }
    // Only the relay's world has the handler, so no page of another origin
    // and no frame inside the app's page can post to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(page_scripts::handler_name).c_str(), world.c_str());
    const std::string signal = "script-message-with-reply-received::" + std::string(page_scripts::handler_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), w);

    // Each surface has a web process of its own, never one related to
    // another surface's view: a web process that held a second page ended
    // with a segfault when the popover's page came up beside the card's (its
    // "Open VPN controls") or the settings' (a tray click), and the popover
    // stayed blank. The processes still end with the web context, once no
    // window is left.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, config().developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    wrenfield::assets::set_page_drawing(settings);
    if (see_through) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);

    if (definition.title_bar == TitleBarStyle::overlay && definition.decorations) {
        // The page extends under a transparent header bar that carries only
        // the window buttons.
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w->view));
        GtkWidget* header = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
        // The buttons sit at the left, where the page keeps its title row
        // clear for them; its own controls (the language switch, a card's
        // close button) are at the right.
        gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header),
                                             definition.minimizable ? "close,minimize:" : "close:");
        gtk_widget_set_valign(header, GTK_ALIGN_START);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "headerbar { background: transparent; border: none; box-shadow: none; }",
                                        -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(header), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), header);
        w->title_bar = header;
        // An empty title bar makes the window draw its own frame, under
        // which the overlay sits.
        gtk_window_set_titlebar(w->window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
        gtk_container_add(GTK_CONTAINER(widget), overlay);
        gtk_widget_show_all(overlay);
    } else {
        gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(w->view));
        gtk_widget_show(GTK_WIDGET(w->view));
    }
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), w);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(widget, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* window = static_cast<WebWindow*>(data);
                         Shell::shared().set_mapped(window->label, true);
                         auto& hook = Shell::shared().window_event_hook;
                         if (hook) hook(*window, "map", nullptr);
                     }),
                     w);
    g_signal_connect(widget, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         Shell::shared().set_mapped(static_cast<WebWindow*>(data)->label, false);
                     }),
                     w);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* window = static_cast<WebWindow*>(data);
                         const std::string label = window->label;
                         // A task may still hold the view: no signal of it may
                         // reach this window's record once that is freed.
                         g_signal_handlers_disconnect_by_data(window->view, window);
                         g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view),
                                                              window);
                         ui::on_window_closed(label);
                         // Freed after the signal, not inside it.
                         auto owned = Shell::shared().release_window(label);
                         if (owned) MainThread::post([released = std::shared_ptr<WebWindow>(std::move(owned))] {});
                         // With no window left the web context goes too, and
                         // WebKit ends its network process; the next window
                         // makes a new one on the same data folders.
                         MainThread::post([] { Shell::shared().release_context_if_unused(); });
                     }),
                     w);

    webkit_web_view_load_uri(w->view, std::string(app_page).c_str());
    windows_.emplace(definition.label, std::move(owned));
    return w;
}

bool Shell::emit_to(std::string_view label, std::string_view event, const json& payload) {
    WebWindow* w = window(label);
    if (w == nullptr) return false;
    if (window_event_hook) window_event_hook(*w, event, &payload);
    const std::string script = page_scripts::deliver(event, payload.dump(-1, ' ', true));
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
}

void Shell::emit_all(std::string_view event, const json& payload) {
    for (auto* w : windows()) emit_to(w->label, event, payload);
}

void Shell::request_exit(int code) {
    // Held back until the quit flow has told the host; the flow's own final
    // request passes.
    if (!quit::on_exit_request()) return;
    stop_agent_endpoint();
    exit_code_ = code;
    g_application_quit(G_APPLICATION(application_));
}

void Shell::release_context_if_unused() {
    if (!windows_.empty() || context_ == nullptr) return;
    // A task's reference on a view keeps the old context alive until it ends.
    g_object_unref(context_);
    context_ = nullptr;
}

std::unique_ptr<WebWindow> Shell::release_window(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    auto owned = std::move(it->second);
    windows_.erase(it);
    return owned;
}

bool Shell::take_navigation_exception(const std::string& uri) {
    auto it = std::find(navigation_exceptions.begin(), navigation_exceptions.end(), uri);
    if (it == navigation_exceptions.end()) return false;
    navigation_exceptions.erase(it);
    return true;
}

void Shell::present_or_defer() {
    if (!started_) {
        pending_show.exchange(true);
        return;
    }
    ui::present();
}

void Shell::forward_urls(const std::vector<std::string>& arguments) {
    for (const auto& url : startup::url_arguments(arguments)) {
        std::string bytes;
        try {
            bytes = json{{"operation", "receiveURL"}, {"url", url}}.dump();
        } catch (const json::exception&) {
            continue;  // not valid text: no URL of ours
        }
        // Once the host has the URL (a sign-in's callback, say), the status
        // loop asks again at once instead of at its next period, so a window
        // shown next draws the state it led to.
        morvik_request(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::intptr_t>(bytes.size()),
            [](const char*, void*) { ui::wake_status(); }, nullptr);
    }
}

int Shell::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer) {
    Shell& shell = shared();
    gint count = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &count);
    std::vector<std::string> arguments(argv, argv + count);
    g_strfreev(argv);
    shell.forward_urls(arguments);
    if (!shell.first_launch_seen_) {
        shell.first_launch_seen_ = true;
        return 0;
    }
    // A second launch: "--background" brings nothing up.
    if (!startup::is_background(arguments)) shell.present_or_defer();
    return 0;
}

void Shell::on_activate(GApplication*, gpointer) { shared().present_or_defer(); }

void Shell::on_startup(GApplication* application, gpointer) {
    // Only the process that stays runs this: one that hands its launch over
    // to the running app leaves the journal as it found it.
    pindle::runtime::start();
    Shell& shell = shared();
    g_application_hold(application);
    set_window_icon();
    if (!shell.build_context()) {
        shell.start_error_ = "the web context could not be created";
        return;
    }
    const WindowDefinition* main = config().window("main");
    WebWindow* popover = main != nullptr ? shell.create_window(*main) : nullptr;
    if (popover == nullptr) {
        shell.start_error_ = "the main window could not be created";
        return;
    }
    // Laid out while hidden, as a popover built again is: its page lays
    // itself out at the window's width and fits it before it is first shown.
    gtk_widget_realize(GTK_WIDGET(popover->window));
    // A start that shows nothing lets the popover's page go as a hide does.
    ui::release_popover_later();
    // The menu-bar item and its menu; without them the app cannot be reached.
    if (auto error = tray::set_up(g_application_get_dbus_connection(application))) {
        shell.start_error_ = *error;
        return;
    }
    if (!watch_stop_signals()) {
        shell.start_error_ = "the stop signals could not be watched";
        return;
    }
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display))
        toolkit_display_handler = XSetIOErrorHandler(on_display_lost);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer) -> gboolean {
            Shell& shell = shared();
            journal::emit("startupCheckpoint", "shellReady");
            shell.started_ = true;
            // A "--background" start shows the app only when a show request
            // came in before this point.
            const bool present_first = shell.background_ ? pending_show.exchange(false) : true;
            start_agent_endpoint();
            for (auto& hook : shell.ready_hooks) hook();
            tray::start(present_first);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

namespace {
// WebKit's allocator gives freed memory back every 100 ms for as long as
// anything was freed lately. In the shell, where WebKit's objects come and go
// with every frame a page draws, a window that shows its clock keeps it
// running: at 100 ms that alone woke the process some seven times a second,
// at 1 s once. Every 5 s gives the same memory back a few seconds later,
// long before anyone looks at what a closed app holds. The period is the
// allocator's own exported setting; a WebKit without it keeps its default.
void slow_allocator_scavenger() {
    if (auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds")))
        *period = 5000;
}

// The app's pages are small, and JavaScriptCore marks each collection with a
// helper thread for every CPU: in the web process that shows the popover's
// clock those helpers made some two thirds of its wake-ups, and how many
// collections a span held made its figure swing by half. One marker does
// these heaps' work alone. WebKit's web processes inherit this process's
// environment, so the setting goes there, before any of them starts; a value
// the user set is kept.
constexpr const char* gc_markers_variable = "JSC_numberOfGCMarkers";
bool gc_markers_set_here = false;

void one_gc_marker() {
    if (std::getenv(gc_markers_variable) != nullptr) return;
    gc_markers_set_here = setenv(gc_markers_variable, "1", 0) == 0;
}

// The guard and the helper refuse every caller that holds executable memory
// of no file, since code hidden there cannot be told from code a library
// wrote, so this process must write none. It runs no page script: its
// script engine only turns the pages' messages to and from JSON, which the
// interpreter does alone, while with its compilers on the engine reserves
// writable executable memory at its first use. The option is this
// process's: WebKit's web processes, which run the pages, keep their
// compilers. WebKit's DMA-BUF renderer draws the pages here with GL, and
// making a GL context current has Mesa's dispatch write stubs into
// executable memory: the renderer that copies the pages through shared
// memory needs neither. WebKit reads that setting from the environment of
// this process; the programs the app starts get the user's own again.
constexpr const char* dmabuf_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";
std::optional<std::string> users_dmabuf_setting;

void write_no_code() {
    jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
    if (const char* value = std::getenv(dmabuf_variable)) users_dmabuf_setting = value;
    setenv(dmabuf_variable, "1", 1);
}
}  // namespace

void unset_web_process_environment(GAppLaunchContext* context) {
    if (gc_markers_set_here) g_app_launch_context_unsetenv(context, gc_markers_variable);
    if (users_dmabuf_setting)
        g_app_launch_context_setenv(context, dmabuf_variable, users_dmabuf_setting->c_str());
    else
        g_app_launch_context_unsetenv(context, dmabuf_variable);
}

int Shell::run(const std::vector<std::string>& arguments) {
    background_ = startup::is_background(arguments);
    write_no_code();
    slow_allocator_scavenger();
    one_gc_marker();

    ConfigBuild build;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, build_config, &build) != 0) {
        pthread_attr_destroy(&attributes);
        std::cerr << "Велко VPN could not start the configuration thread with an 8 MiB stack\n";
        return startup::start_failure;
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!build.config) {
        std::cerr << "Велко VPN's generated configuration failed while it was being built: " << build.error << "\n";
        return startup::start_failure;
    }
    set_config(std::move(*build.config));

    gdk_set_allowed_backends("x11");
    application_ =
        gtk_application_new(std::string(Brisko::Brand::bundleId).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(application_, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), nullptr);
    g_signal_connect(application_, "activate", G_CALLBACK(on_activate), nullptr);
    quit::watch_session_end(application_);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        std::cerr << Brisko::Brand::textKestrowCouldNotStart << ": " << (error ? error->message : "unknown error")
                  << "\n";
        g_clear_error(&error);
        return startup::start_failure;
    }
    if (!start_error_.empty()) {
        std::cerr << Brisko::Brand::textKestrowCouldNotStart << ": " << start_error_ << "\n";
        return startup::start_failure;
    }
    const bool remote = g_application_get_is_remote(G_APPLICATION(application_));
    if (!remote) {
        MainThread::open(g_main_context_default());
        native::Hooks hooks;
        hooks.ipc = journal::ipc;
        hooks.windows_visible = [] { return Shell::shared().any_mapped(); };
        hooks.conflict_scan = [] {
            nlohmann::json found = nlohmann::json::array();
            for (const auto& candidate : network_conflicts::scan()) found.push_back(candidate.toJson());
            return found;
        };
        native::set_hooks(std::move(hooks));
        diagnostic_reporting::start();
    }

    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(application_), static_cast<int>(arguments.size()), argv.data());
    if (remote) return status;

    // The loop has ended: calls from workers to the main thread fail from
    // here on instead of waiting for a loop that will not turn again.
    MainThread::close();
    finish_run();
    return exit_code_;
}

void Shell::finish_run() {
    // Once per process, whichever thread gets here first; the other waits
    // until the record is flushed.
    static std::once_flag once;
    std::call_once(once, [] {
        stop_agent_endpoint();
        journal::emit("processStopped", "cleanExit");
        pindle::runtime::flush();
    });
}

}  // namespace wrenfield
