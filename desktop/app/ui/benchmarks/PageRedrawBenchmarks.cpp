// The popover's page in a WebKitGTK web view, as the app shows it: the embedded page
// from its own scheme, the script bridge stood in by a user script, and the status
// loop's snapshot every 2 s evaluated into the page from this process when the app
// would send it: the tray's own rule keeps back one that differs from the last sent
// in its revision alone. Each case counts the context switches of the web process's
// threads per second: the wake-ups that an open popover costs the machine, and how
// many snapshots a second reached the page ("snapshotsSent").
//
// The baseline is a page of one text node rewritten once a second, the least that a
// session clock of whole seconds can cost in this web view; the popover, connected
// with its clock running, should cost about as much. Arg 0 draws as the app's windows
// do; arg 1 with WebKit's accelerated compositing, to show what the compositor's frames
// would cost. Every case has a column for each thread name that woke, "main" for the
// web process's main thread; the other thread named as the process is its allocator's
// scavenger, which polls ten times a second for most of a second after the page
// allocates at all, so that a change a second costs some eight of its wake-ups.
//
// Needs an X display: with DISPLAY unset it starts an Xvfb of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/app/Tray.h"
#include "desktop/app/tests/HostSnapshot.h"
#include "desktop/app/ui/AssetServer.h"
#include "desktop/app/ui/PageDrawing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto warmUp = std::chrono::seconds(3);
constexpr auto measured = std::chrono::seconds(10);
constexpr guint snapshotEveryMs = 2000;

// One text node a second, and nothing else: replaced, as the page replaces its own,
// which costs WebKit less than an edited one.
constexpr const char* clockPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p id="t">0:00:00</p><script>
let n = 0;
const shown = document.getElementById("t");
const two = (v) => String(v).padStart(2, "0");
setInterval(() => { n += 1; shown.textContent = `0:${two(Math.floor(n / 60))}:${two(n % 60)}`; }, 1000);
window.webkit.messageHandlers.bench.postMessage("ready");
</script></body></html>)HTML";

// The bridge as the page sees it: the first status answers with the case's snapshot,
// a fit tells the driver that the page is drawn, every other command answers null.
constexpr const char* bridgeStandIn = R"JS((() => {
  const listeners = [];
  const first = window.__benchFirst ?? null;
  window.__benchDeliver = (snapshot) => { for (const handler of listeners) handler({ event: "vpn-state", payload: snapshot }); };
  window.__VELKO__ = Object.freeze({
    label: "main",
    invoke: (command, args) => {
      if (command === "host_request" && args?.action?.operation === "status") return Promise.resolve(first);
      if (command === "fit_window") window.webkit.messageHandlers.bench.postMessage("ready");
      return Promise.resolve(null);
    },
    listen: (event, handler) => { if (event === "vpn-state") listeners.push(handler); return Promise.resolve(listeners.length); },
    unlisten: () => Promise.resolve(null),
    isFocused: () => Promise.resolve(true),
    setTitle: () => Promise.resolve(null),
    startDragging: () => Promise.resolve(null),
  });
  window.__VELKO_FRAME__ = "os";
})();)JS";

// The times in the snapshots are fixed for the run, so consecutive snapshots differ in
// the revision and the counters alone, as the host's do while the tunnel is up.
const std::int64_t runStart =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

json snapshot(const std::string& phase, std::int64_t revision) {
    const std::int64_t now = runStart;
    const bool connected = phase == "connected";
    json state = wrenfield::testing::snapshot({
        {"revision", revision},
        {"phase", phase},
        {"desiredConnected", connected},
        {"appliedCountryRouting", connected ? json(true) : json(nullptr)},
        {"statisticsAvailable", connected},
        {"receivedBytes", 432'642'458},
        {"sentBytes", 40'055'603},
        {"username", "anna@example.com"},
        {"access", "active"},
        {"grantExpiresAt", now + 15 * 86'400},
    });
    if (connected) state["connectedSince"] = now - 8'048;
    return state;
}

struct ThreadSwitches {
    std::string name;
    std::uint64_t switches = 0;
};

// A thread's name without its blanks and its number, if it has one after a dash.
std::string sharedName(std::string name) {
    name.erase(0, name.find_first_not_of(" \t"));
    const auto digits = name.find_last_not_of("0123456789");
    if (digits != std::string::npos && digits + 1 < name.size() && name[digits] == '-') name.erase(digits);
    return name;
}

// The threads of this process's web processes, by id, with their names and their
// switches so far. The main thread is named "main"; the renderer's numbered workers
// (llvmpipe-0, -1, ...) share one name, so that a case shows them as one figure.
std::map<std::string, ThreadSwitches> webProcessThreads() {
    std::map<std::string, ThreadSwitches> threads;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        bool web = false;
        bool ours = false;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) web = line.find("WebKitWebProces") != std::string::npos;
            if (line.rfind("PPid:", 0) == 0) ours = std::stol(line.substr(5)) == ::getpid();
        }
        if (!web || !ours) continue;
        std::error_code error;
        for (const auto& task : fs::directory_iterator(entry.path() / "task", error)) {
            const std::string tid = task.path().filename();
            ThreadSwitches thread;
            std::ifstream taskStatus(task.path() / "status");
            while (std::getline(taskStatus, line)) {
                if (line.rfind("Name:", 0) == 0) thread.name = sharedName(line.substr(5));
                for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                    if (line.rfind(key, 0) == 0) thread.switches += std::stoull(line.substr(key.size()));
                }
            }
            if (tid == pid) thread.name = "main";
            threads[pid + "/" + tid] = thread;
        }
    }
    return threads;
}

// Switches between two samples, by thread name; a thread that ended in between is not
// counted, one that began is counted whole.
std::map<std::string, std::uint64_t> switchesBetween(const std::map<std::string, ThreadSwitches>& before,
                                                     const std::map<std::string, ThreadSwitches>& after) {
    std::map<std::string, std::uint64_t> byName;
    for (const auto& [thread, now] : after) {
        const auto earlier = before.find(thread);
        byName[now.name] +=
            earlier == before.end() ? now.switches : now.switches - std::min(now.switches, earlier->second.switches);
    }
    return byName;
}

void serve(WebKitURISchemeRequest* request, const std::string& body, const char* type, const std::string* policy) {
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type);
    if (policy != nullptr) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/bench-clock") {
        serve(request, clockPage, "text/html; charset=utf-8", nullptr);
        return;
    }
    const wrenfield::assets::PolicyOrigins origins{"https://service.invalid", "https://analytics.invalid"};
    const auto answer = wrenfield::assets::answer(path, origins);
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    serve(request, answer->body, answer->content_type.c_str(),
          answer->content_security_policy ? &*answer->content_security_policy : nullptr);
}

bool ensureDisplay() {
    if (std::getenv("DISPLAY") != nullptr) return true;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        // The display ends with the driver, and says nothing on the driver's output.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        ::dup2(fds[1], 3);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (child < 0 || number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

struct Window {
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool ready = false;
};

void onBenchMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    static_cast<Window*>(data)->ready = true;
}

// Runs the main loop until `done` or the time is up.
template <typename Done>
bool runUntil(std::chrono::steady_clock::duration span, Done done) {
    bool over = false;
    const guint limit = g_timeout_add(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()),
        +[](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over && !done()) g_main_context_iteration(nullptr, TRUE);
    if (!over) g_source_remove(limit);
    return !over;
}

void runFor(std::chrono::steady_clock::duration span) {
    runUntil(span, [] { return false; });
}

void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

Window open(const std::string& uri, const std::string& first, bool composited) {
    Window w;
    w.context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(w.context, "velko", onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(w.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "velko");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string source = "window.__benchFirst = " + first + ";\n" + bridgeStandIn;
    WebKitUserScript* bridge = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(onBenchMessage), &w);
    w.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    if (composited) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    } else {
        wrenfield::assets::set_page_drawing(settings);
    }
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w.window), 396, 640);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show_all(w.window);
    webkit_web_view_load_uri(w.view, uri.c_str());
    return w;
}

void close(Window& w) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
    gtk_widget_destroy(w.window);
    g_object_unref(w.context);
    runFor(std::chrono::milliseconds(200));
}

// What the snapshots after the first change: only the revision (the status poll of an
// idle tunnel, which the app no longer sends), the traffic totals too (a tunnel in
// use), or a member the popover does not show (sent: a whole render that matches the
// document).
enum class Snapshots { revision, traffic, unshown };

// `phase` empty: the baseline clock page, and no snapshots.
void measure(benchmark::State& state, const std::string& phase, Snapshots change) {
    if (!ensureDisplay() || !gtk_init_check(nullptr, nullptr)) {
        state.SkipWithError("no X display");
        return;
    }
    const bool composited = state.range(0) == 1;
    for (auto _ : state) {
        std::int64_t revision = 2;
        Window w = open(phase.empty() ? "velko://app/bench-clock" : "velko://app/",
                        phase.empty() ? "null" : snapshot(phase, revision).dump(), composited);
        if (!runUntil(std::chrono::seconds(30), [&] { return w.ready; })) {
            close(w);
            state.SkipWithError("the page did not draw");
            return;
        }
        struct Delivery {
            WebKitWebView* view;
            std::string phase;
            Snapshots change;
            std::int64_t revision;
            json sent;
            std::uint64_t deliveries = 0;
        } delivery{w.view, phase, change, revision, phase.empty() ? json() : snapshot(phase, revision)};
        const auto deliver = +[](gpointer data) -> gboolean {
            auto* d = static_cast<Delivery*>(data);
            d->revision += 1;
            json next = snapshot(d->phase, d->revision);
            if (d->change == Snapshots::traffic) {
                next["receivedBytes"] = next["receivedBytes"].get<std::int64_t>() + d->revision * 65'536;
                next["sentBytes"] = next["sentBytes"].get<std::int64_t>() + d->revision * 8'192;
            } else if (d->change == Snapshots::unshown) {
                next["updateCheckedAt"] = d->revision;
            }
            if (wrenfield::tray::shows_same(d->sent, next)) return G_SOURCE_CONTINUE;
            evaluate(d->view, "window.__benchDeliver(" + next.dump() + ")");
            d->sent = std::move(next);
            d->deliveries += 1;
            return G_SOURCE_CONTINUE;
        };
        const guint timer = phase.empty() ? 0 : g_timeout_add(snapshotEveryMs, deliver, &delivery);
        runFor(warmUp);
        const std::uint64_t deliveredBefore = delivery.deliveries;
        const auto before = webProcessThreads();
        const auto started = std::chrono::steady_clock::now();
        runFor(measured);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto after = webProcessThreads();
        if (timer != 0) g_source_remove(timer);
        std::uint64_t total = 0;
        for (const auto& [name, switches] : switchesBetween(before, after)) {
            total += switches;
            // Only the threads that woke at all get a column of their own.
            if (switches > 0) state.counters[name] = static_cast<double>(switches) / seconds;
        }
        state.counters["wakeUpsPerSecond"] = static_cast<double>(total) / seconds;
        state.counters["snapshotsSent"] = static_cast<double>(delivery.deliveries - deliveredBefore) / seconds;
        close(w);
    }
}

void BaselineOneTextASecond(benchmark::State& state) { measure(state, "", Snapshots::revision); }
void PopoverConnectedIdleTunnel(benchmark::State& state) { measure(state, "connected", Snapshots::revision); }
void PopoverConnectedUnshownChange(benchmark::State& state) { measure(state, "connected", Snapshots::unshown); }
void PopoverConnectedTraffic(benchmark::State& state) { measure(state, "connected", Snapshots::traffic); }
void PopoverDisconnected(benchmark::State& state) { measure(state, "disconnected", Snapshots::revision); }

#define PAGE_CASE(name) BENCHMARK(name)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond)
PAGE_CASE(BaselineOneTextASecond);
PAGE_CASE(PopoverConnectedIdleTunnel);
PAGE_CASE(PopoverConnectedUnshownChange);
PAGE_CASE(PopoverConnectedTraffic);
PAGE_CASE(PopoverDisconnected);

}  // namespace
