#pragma once
// Hooks of the test build (Wrenfield-test) only: the app writes what tests
// wait for ("ready", page loads, script results) as JSON lines to
// VELKO_TEST_HOOKS_LOG, and exports actions on the session bus through which
// a test runs a script in a window ("test-eval": id, label, function body,
// awaited when it returns a promise), opens a window from its definition
// ("test-open") and loads an address into a window ("test-load"). The
// product build has none of this.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/app/Journal.h"
#include "desktop/app/Shell.h"
#include "desktop/app/Ui.h"
#include "desktop/diagnostics/runtime/Runtime.h"

namespace wrenfield::testing {

inline void hook_log(const nlohmann::json& line) {
    const char* path = std::getenv("VELKO_TEST_HOOKS_LOG");
    if (path == nullptr || *path == '\0') return;
    const std::string text = line.dump() + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

struct EvalRequest {
    std::string id;
    std::string label;
};

inline void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<EvalRequest*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    nlohmann::json line{{"event", "eval"}, {"id", request->id}, {"label", request->label}};
    if (value == nullptr) {
        line["error"] = error != nullptr ? error->message : "failed";
        g_clear_error(&error);
    } else {
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        line["result"] = text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(nullptr);
        g_free(text);
        g_object_unref(value);
    }
    hook_log(line);
    delete request;
}

inline void add_action(GApplication* application, const char* name, const char* type, GCallback callback) {
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE(type));
    g_signal_connect(action, "activate", callback, nullptr);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
}

// A page for the gate's tests, served wherever the test sends a window.
inline constexpr const char* fixture_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>fixture</title></head><body>fixture</body></html>";

inline void install_test_hooks(Shell& shell) {
    journal::set_sink(
        {[](std::string_view operation, std::chrono::milliseconds, bool failed) {
             hook_log({{"event", "journal"},
                       {"kind", "ipcFinished"},
                       {"operation", std::string(operation)},
                       {"outcome", failed ? "failed" : "successful"}});
         },
         [](std::string_view event, std::string_view stage) {
             hook_log({{"event", "journal"}, {"kind", std::string(event)}, {"stage", std::string(stage)}});
         }});
    shell.fixture_pages = [](const char* uri) -> std::optional<std::string> {
        const std::string address = uri;
        if (address.starts_with("velko://app/fixture") || address.starts_with("velko://app:1/") ||
            address.starts_with("velko://other/"))
            return std::string(fixture_page);
        return std::nullopt;
    };
    shell.page_loaded_hook = [](const WebWindow& window, const char* uri) {
        hook_log({{"event", "pageLoaded"}, {"label", window.label}, {"uri", uri != nullptr ? uri : ""}});
    };
    shell.ready_hooks.push_back([&shell] {
        GApplication* application = G_APPLICATION(shell.application());
        add_action(application, "test-eval", "(sss)", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* id = nullptr;
                       const char* label = nullptr;
                       const char* body = nullptr;
                       g_variant_get(parameter, "(&s&s&s)", &id, &label, &body);
                       WebWindow* window = Shell::shared().window(label);
                       if (window == nullptr) {
                           hook_log({{"event", "eval"}, {"id", id}, {"label", label}, {"error", "no window"}});
                           return;
                       }
                       webkit_web_view_call_async_javascript_function(window->view, body, -1, nullptr, nullptr, nullptr,
                                                                      nullptr, on_eval_done,
                                                                      new EvalRequest{id, label});
                   })));
        add_action(application, "test-open", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = g_variant_get_string(parameter, nullptr);
                       if (const auto* definition = config().window(label)) {
                           Shell::shared().create_window(*definition);
                       }
                   })));
        add_action(application, "test-load", "(ss)", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = nullptr;
                       const char* uri = nullptr;
                       g_variant_get(parameter, "(&s&s)", &label, &uri);
                       if (WebWindow* window = Shell::shared().window(label))
                           webkit_web_view_load_uri(window->view, uri);
                   })));
        add_action(
            application, "test-windows", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                nlohmann::json windows = nlohmann::json::object();
                for (auto* window : Shell::shared().windows()) {
                    windows[window->label] = {{"visible", gtk_widget_get_visible(GTK_WIDGET(window->window)) != 0}};
                }
                hook_log(
                    {{"event", "windows"}, {"id", g_variant_get_string(parameter, nullptr)}, {"windows", windows}});
            })));
        add_action(application, "test-load-foreign", "(ss)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       const char* label = nullptr;
                       const char* uri = nullptr;
                       g_variant_get(parameter, "(&s&s)", &label, &uri);
                       if (WebWindow* window = Shell::shared().window(label)) {
                           Shell::shared().navigation_exceptions.push_back(uri);
                           webkit_web_view_load_uri(window->view, uri);
                       }
                   })));
        add_action(application, "test-onboarding", "(bs)",
                   G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                       gboolean connected = FALSE;
                       const char* welcome = nullptr;
                       g_variant_get(parameter, "(b&s)", &connected, &welcome);
                       auto& ui = ui::state();
                       std::lock_guard guard(ui.onboarding_lock);
                       ui.onboarding.connected = connected;
                       ui.onboarding.welcome = std::string(welcome) == "shown"       ? ui::Welcome::shown
                                               : std::string(welcome) == "dismissed" ? ui::Welcome::dismissed
                                                                                     : ui::Welcome::not_shown;
                   })));
        add_action(
            application, "test-geometry", "s", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer) {
                nlohmann::json windows = nlohmann::json::object();
                for (auto* window : Shell::shared().windows()) {
                    int x = 0;
                    int y = 0;
                    int w = 0;
                    int h = 0;
                    gtk_window_get_position(window->window, &x, &y);
                    gtk_window_get_size(window->window, &w, &h);
                    windows[window->label] = {{"x", x},
                                              {"y", y},
                                              {"width", w},
                                              {"height", h},
                                              {"decorated", gtk_window_get_decorated(window->window) != 0},
                                              {"visible", gtk_widget_get_visible(GTK_WIDGET(window->window)) != 0}};
                }
                hook_log(
                    {{"event", "geometry"}, {"id", g_variant_get_string(parameter, nullptr)}, {"windows", windows}});
            })));
        hook_log({{"event", "ready"}, {"background", shell.background()}});
    });
}

}  // namespace wrenfield::testing
