// A stand-in for the host library with its three C entries, for the app's
// tests. It answers on the GLib main loop from a JSON script and logs every
// request, so a test can make the host answer late, never, with null, with a
// text that is no JSON, or at once on the caller's thread.
//
// The script (VELKO_FAKE_HOST_SCRIPT, read again for every request):
//   {"replies": {"<operation>": SPEC or [SPEC, ...]},   the nth call takes the
//                                                       nth SPEC, the last repeats
//    "default": SPEC, "picker": {"<operation>": SPEC}, "cleanupCode": 0}
//   SPEC: {"reply": JSON, "mode": "main" | "sync" | "never" | "null" | "raw",
//          "raw": "text", "delayMs": 0}
// Without a script every request gets a signed-out snapshot. Each request is
// appended to VELKO_FAKE_HOST_LOG as one JSON line {"entry", "request"}.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/app/HostEntry.h"

namespace {

using nlohmann::json;

std::mutex counts_lock;
std::map<std::string, std::size_t> counts;

json read_script() {
    const char* path = std::getenv("VELKO_FAKE_HOST_SCRIPT");
    if (path == nullptr || *path == '\0') return json::object();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

void log_request(const char* entry, const json& request) {
    const char* path = std::getenv("VELKO_FAKE_HOST_LOG");
    if (path == nullptr || *path == '\0') return;
    const std::string line = json{{"entry", entry}, {"request", request}}.dump() + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line, so lines of concurrent requests never interleave.
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

json default_snapshot() {
    return json{{"revision", 1},         {"phase", "signedOut"},     {"language", "en"},
                {"busy", false},         {"setupComplete", true},    {"helperInstalled", true},
                {"appVersion", "0.4.5"}, {"showTrafficSpeed", false}};
}

json pick_plan(const json& table, const std::string& operation, const json& fallback) {
    auto it = table.find(operation);
    if (it == table.end()) return fallback;
    if (!it->is_array()) return *it;
    if (it->empty()) return fallback;
    std::size_t n;
    {
        std::lock_guard guard(counts_lock);
        n = counts[operation]++;
    }
    return (*it)[std::min(n, it->size() - 1)];
}

struct Pending {
    std::string text;
    bool null_text = false;
    wrenfield::native::ReplyFn reply = nullptr;
    void* context = nullptr;
};

gboolean answer(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->reply(pending->null_text ? nullptr : pending->text.c_str(), pending->context);
    delete pending;
    return G_SOURCE_REMOVE;
}

void handle(const char* entry, const json& table_section, const std::uint8_t* bytes, std::intptr_t length,
            wrenfield::native::ReplyFn reply, void* context, json fallback_reply) {
    if (reply == nullptr) return;
    if (bytes == nullptr || length < 1 || length > 65536) {
        reply(R"({"error":"invalid_request"})", context);
        return;
    }
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    auto request = json::parse(text, nullptr, false);
    log_request(entry, request.is_discarded() ? json(text) : request);
    if (request.is_discarded()) {
        reply(R"({"error":"invalid_request"})", context);
        return;
    }

    const json script = read_script();
    std::string operation = "unknown";
    if (request.is_object() && request.contains("operation") && request["operation"].is_string())
        operation = request["operation"].get<std::string>();
    const json section = script.value(table_section.get<std::string>(), json::object());
    const json plan = pick_plan(section, operation, script.value("default", json{{"reply", fallback_reply}}));
    const std::string mode = plan.value("mode", "main");
    if (mode == "never") {
        // The context stays with the host for good, held where a leak check
        // still sees it.
        static std::mutex kept_lock;
        static std::vector<void*> kept;
        std::lock_guard guard(kept_lock);
        kept.push_back(context);
        return;
    }

    auto* pending = new Pending{};
    pending->reply = reply;
    pending->context = context;
    if (mode == "null") {
        pending->null_text = true;
    } else if (mode == "raw") {
        pending->text = plan.value("raw", "");
    } else {
        pending->text = plan.value("reply", fallback_reply).dump();
    }
    if (mode == "sync") {
        answer(pending);
        return;
    }
    const int delay = plan.value("delayMs", 0);
    GSource* source = delay > 0 ? g_timeout_source_new(static_cast<guint>(delay)) : g_idle_source_new();
    g_source_set_callback(source, answer, pending, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace

extern "C" {

void morvik_request(const std::uint8_t* bytes, std::intptr_t length, wrenfield::native::ReplyFn reply, void* context) {
    handle("request", "replies", bytes, length, reply, context, default_snapshot());
}

void morvik_app_picker_request(const std::uint8_t* bytes, std::intptr_t length, wrenfield::native::ReplyFn reply,
                               void* context) {
    handle("picker", "picker", bytes, length, reply, context, json::object());
}

std::int32_t morvik_cleanup_after_trash(void) {
    log_request("cleanup", nullptr);
    return read_script().value("cleanupCode", 0);
}
}
