// Answers a window's request to the app's own origin (velko://app) from the embedded
// table: the path is looked up as a key, then with ".html" or "/index.html", and every
// path that names no file gets the HTML page. The HTML answer carries the page's
// content-security policy with the script's hash; other answers carry none.
//
// Pure and thread-safe: no I/O, no state. Decompression failures (a damaged table)
// answer nothing, so the caller reports a load failure instead of a broken page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenfield::assets {

// The two HTTPS origins the page may fetch from: the VPN control service (the page
// analytics' configuration) and the analytics ingestion service. Nothing else: the
// page reaches the app through its script bridge, which needs no network source.
struct PolicyOrigins {
    std::string service;
    std::string analytics;
};

struct Response {
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;
};

// The policy of every page, with the table's script hashes in "script-src".
std::string content_security_policy(const PolicyOrigins& origins);

// `path` is the request URL's path, still percent-encoded.
std::optional<Response> answer(std::string_view path, const PolicyOrigins& origins);

// One file's bytes, decompressed; nothing for an unknown key or a damaged entry.
std::optional<std::string> file(std::string_view key);

}  // namespace wrenfield::assets
