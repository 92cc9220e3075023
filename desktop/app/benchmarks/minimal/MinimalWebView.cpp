// The least a WebKitGTK 4.1 program can be that shows the popover's page: GTK 3, one
// window of the popover's size with one web view, the page from the app's own scheme
// and asset table, drawn as the app's windows draw it, and the script bridge stood in
// by a user script whose first status answer is the snapshot given as the only
// argument (JSON). Nothing polls a host and nothing is sent to the page afterwards,
// as the app sends nothing while an idle tunnel changes only its revision. The idle
// benchmark measures the app against this program, started with the app's own
// environment on the same kind of display.
//
// It says on its standard output "drawn <received total>" once the page has drawn
// the snapshot; on SIGHUP it destroys its window and lets its web context go, as the
// app does once its last window is closed, says "closed" and waits with no window
// until it is ended.
//
// Single-threaded (GTK's main loop). Exits 2 without a display or a snapshot.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "desktop/app/ui/AssetServer.h"
#include "desktop/app/ui/PageDrawing.h"

namespace {

// The bridge as the popover's page uses it: the first status answers with the
// snapshot, a fit tells this program that the page is laid out, every other command
// answers null.
constexpr const char* bridgeStandIn = R"JS((() => {
  const first = window.__minimalFirst ?? null;
  window.__VELKO__ = Object.freeze({
    label: "main",
    invoke: (command, args) => {
      if (command === "host_request" && args?.action?.operation === "status") return Promise.resolve(first);
      if (command === "fit_window") window.webkit.messageHandlers.minimal.postMessage("fit");
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(1),
    unlisten: () => Promise.resolve(null),
    isFocused: () => Promise.resolve(true),
    setTitle: () => Promise.resolve(null),
    startDragging: () => Promise.resolve(null),
  });
  window.__VELKO_FRAME__ = "os";
})();)JS";

constexpr const char* receivedTotal = "document.getElementById('received-total')?.textContent ?? ''";

struct Program {
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool drawn = false;
};

void serve(WebKitURISchemeRequest* request, const wrenfield::assets::Response& answer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(answer.body.data(), answer.body.size()),
                                                               static_cast<gssize>(answer.body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    if (answer.content_security_policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    const wrenfield::assets::PolicyOrigins origins{"https://service.invalid", "https://analytics.invalid"};
    const auto answer = wrenfield::assets::answer(webkit_uri_scheme_request_get_path(request), origins);
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    serve(request, *answer);
}

void askTotal(Program* program);

// The page is drawn once its received total shows; until then it is asked again.
void onTotal(GObject* view, GAsyncResult* result, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (program->view == nullptr) return;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    std::string text;
    if (value != nullptr) {
        if (jsc_value_is_string(value)) {
            gchar* chars = jsc_value_to_string(value);
            text = chars;
            g_free(chars);
        }
        g_object_unref(value);
    }
    if (!text.empty()) {
        std::printf("drawn %s\n", text.c_str());
        std::fflush(stdout);
        return;
    }
    g_timeout_add(
        100,
        +[](gpointer data) -> gboolean {
            askTotal(static_cast<Program*>(data));
            return G_SOURCE_REMOVE;
        },
        program);
}

void askTotal(Program* program) {
    if (program->view == nullptr) return;
    webkit_web_view_evaluate_javascript(program->view, receivedTotal, -1, nullptr, nullptr, nullptr, onTotal, program);
}

void onFit(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (program->drawn) return;
    program->drawn = true;
    askTotal(program);
}

void open(Program& program, const std::string& first) {
    program.context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(program.context, "velko", onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(program.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "velko");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string source = "window.__minimalFirst = " + first + ";\n" + bridgeStandIn;
    WebKitUserScript* bridge = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler(content, "minimal");
    g_signal_connect(content, "script-message-received::minimal", G_CALLBACK(onFit), &program);
    program.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", program.context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    wrenfield::assets::set_page_drawing(webkit_web_view_get_settings(program.view));
    program.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(program.window), 380, 440);
    gtk_container_add(GTK_CONTAINER(program.window), GTK_WIDGET(program.view));
    gtk_widget_show_all(program.window);
    webkit_web_view_load_uri(program.view, "velko://app/index.html");
}

// The window destroyed and the context let go: its web and network processes end.
gboolean onClose(gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (program->window != nullptr) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(program->view), program);
        gtk_widget_destroy(program->window);
        program->window = nullptr;
        program->view = nullptr;
        g_object_unref(program->context);
        program->context = nullptr;
        std::printf("closed\n");
        std::fflush(stdout);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "usage: %s SNAPSHOT-JSON (with an X display)\n", argv[0]);
        return 2;
    }
    Program program;
    // Not SIGUSR1: JavaScriptCore suspends its threads with that one.
    g_unix_signal_add(SIGHUP, onClose, &program);
    open(program, argv[1]);
    gtk_main();
    return 0;
}
