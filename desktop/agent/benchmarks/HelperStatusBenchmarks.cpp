// The helper status section runs on every agent host request: measured
// against an instant fake helper, beside a bare framed round trip on the
// same kind of socket to the same helper.
#include <benchmark/benchmark.h>

#include "desktop/agent/HelperStatus.h"
#include "desktop/agent/tests/FakeHelper.h"

namespace {

namespace diagnostics = kestrow_agent::diagnostics;

const char* reply =
    R"({"version":1,"phase":"connected","status":{"ready":true,"dnsReady":true,"proxyReady":true,"deviceID":"D"}})";

void BareUnixSocketRoundTrip(benchmark::State& state) {
    kestrow_agent::testing::FakeHelper helper({.arguments = {"--reply", reply}});
    asio::io_context context;
    // The explicit count of 4 keeps the zero bytes; without it the string would end at the first
    // one and be empty. 0x22 announces a request of 34 bytes, so the prefix must change with the
    // request's length.
    std::string request = std::string("\x00\x00\x00\x22", 4) + std::string(diagnostics::helper_status_request);
    for (auto _ : state) {
        asio::local::stream_protocol::socket socket(context);
        socket.connect(helper.socket().native());
        asio::write(socket, asio::buffer(request));
        std::array<std::uint8_t, 4> header{};
        asio::read(socket, asio::buffer(header));
        std::string body((std::size_t(header[2]) << 8) | header[3], '\0');
        asio::read(socket, asio::buffer(body));
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BareUnixSocketRoundTrip)->UseRealTime();

void NetworkSection(benchmark::State& state) {
    kestrow_agent::testing::FakeHelper helper({.arguments = {"--reply", reply}});
    asio::io_context context;
    for (auto _ : state) {
        nlohmann::json section;
        // The handler ignores the exception: a probe that throws leaves a null section, which then
        // fails the connected check below.
        asio::co_spawn(context, diagnostics::network({.socket = helper.socket()}),
                       [&](std::exception_ptr, nlohmann::json value) { section = std::move(value); });
        context.run();
        // run() returns once the probe is done and leaves the context stopped; without restart the
        // next run() would return at once.
        context.restart();
        if (section["connected"] != true) state.SkipWithError("the section is not connected");
    }
}
// Real time, because waiting for the helper's answer uses little CPU time in this thread.
BENCHMARK(NetworkSection)->UseRealTime();

}  // namespace
