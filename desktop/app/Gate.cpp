/*
 * Admits a command only if its window label is known and its web view currently shows the app's
 * own origin. Workers await local, which runs local_on_main on the main thread through
 * MainThread::call, so the URL is read there afresh on each check.
 */
#include "desktop/app/Gate.h"

#include "desktop/app/AppConfig.h"
#include "desktop/app/MainThread.h"

namespace wrenfield::gate {

bool is_window_label(std::string_view label) { return label == "main" || label == "settings" || label == "welcome"; }

bool is_app_origin(std::string_view uri) {
    // The copy supplies the terminating null that g_uri_parse needs and a string_view may lack.
    const std::string text(uri);
    GError* error = nullptr;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (parsed == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    // GLib reports an absent port as -1, so even an explicit port is refused. Path and query are
    // not compared.
    const bool accepted = scheme != nullptr && std::string_view(scheme) == app_scheme && host != nullptr &&
                          std::string_view(host) == app_host && g_uri_get_port(parsed) == -1 &&
                          g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return accepted;
}

bool local_on_main(std::string_view label, WebKitWebView* view) {
    if (!is_window_label(label) || view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_origin(uri);
}

asio::awaitable<bool> local(std::string label, WebKitWebView* view) {
    std::function<bool()> step = [label, view] { return local_on_main(label, view); };
    std::optional<bool> answer = co_await MainThread::call<bool>(step);
    // A closed loop or a dropped step gives no answer, which counts as a refusal.
    co_return answer.value_or(false);
}

}  // namespace wrenfield::gate
