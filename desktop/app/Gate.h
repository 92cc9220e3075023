#pragma once
// The window gate: a command passes only when it comes from one of the
// app's three windows while that window shows the app's own page. The only
// accepted origin is exactly "velko://app": scheme "velko", host "app", no
// port and no user part. Any other scheme, a host such as
// "velko.localhost", a port or credentials are refused, so no local server
// or other page can reach the commands.
//
// Thread safety: is_app_origin is pure; local_on_main must run on the main
// thread, local() may be awaited from any worker.
// Failure: a URL that cannot be read or parsed is a refusal.
#include <webkit2/webkit2.h>

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace wrenfield::gate {

bool is_window_label(std::string_view label);
bool is_app_origin(std::string_view uri);

// On the main thread: the view's current URL against the origin, and the
// label against the three windows.
bool local_on_main(std::string_view label, WebKitWebView* view);

// From a worker: the same, asking the main thread for the URL each time.
// `view` must be kept alive by the caller (a reference it holds).
asio::awaitable<bool> local(std::string label, WebKitWebView* view);

}  // namespace wrenfield::gate
