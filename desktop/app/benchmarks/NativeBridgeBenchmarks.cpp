// A host request's round trip through the bridge to a host in the same
// process that answers on the main loop, as the host library does, beside a
// bare hop to the main loop and back: what the bridge itself adds (the JSON
// text both ways, the reply context, the time-out timer).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <string>

#include "desktop/app/NativeBridge.h"
#include "desktop/app/tests/MainLoopThread.h"

namespace {

using nlohmann::json;

struct Pending {
    wrenfield::native::ReplyFn reply;
    void* context;
};

const std::string answer =
    json{{"revision", 12}, {"phase", "connected"}, {"language", "en"}, {"busy", false}, {"setupComplete", true}}.dump();

// Answers every request on the main loop with one snapshot.
void host(const std::uint8_t*, std::intptr_t, wrenfield::native::ReplyFn reply, void* context) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            pending->reply(answer.c_str(), pending->context);
            delete pending;
            return G_SOURCE_REMOVE;
        },
        new Pending{reply, context});
}

void BridgeRoundTrip(benchmark::State& state) {
    wrenfield::testing::MainLoopThread loop;
    wrenfield::native::Hooks hooks;
    hooks.request_entry = host;
    wrenfield::native::set_hooks(hooks);
    for (auto _ : state) {
        auto outcome = asio::co_spawn(wrenfield::TaskRuntime::shared().workers(),
                                      wrenfield::native::request(json{{"operation", "status"}, {"uiVisible", false}}),
                                      asio::use_future)
                           .get();
        benchmark::DoNotOptimize(outcome);
    }
    wrenfield::native::set_hooks({});
}
BENCHMARK(BridgeRoundTrip)->UseRealTime();

void MainLoopHop(benchmark::State& state) {
    wrenfield::testing::MainLoopThread loop;
    for (auto _ : state) {
        std::promise<void> done;
        auto finished = done.get_future();
        wrenfield::MainThread::post([&done] { done.set_value(); });
        finished.wait();
    }
}
BENCHMARK(MainLoopHop)->UseRealTime();

}  // namespace
