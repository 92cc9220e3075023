// One status request through the agent endpoint with an instant host, beside
// a bare framed round trip on the same kind of socket.
#include <benchmark/benchmark.h>

#include "desktop/agent/tests/AgentEndpoint.h"

namespace {

using namespace kestrow_agent::testing;

// The baseline: a server thread takes one connection at a time and answers with a fixed reply, so
// the figure holds connecting, framing and the thread switch but no endpoint work.
void AgentBareUnixSocketRoundTrip(benchmark::State& state) {
    platform::testing::TempFolder temp;
    auto path = temp.path() / "echo.sock";
    asio::io_context context;
    asio::local::stream_protocol::acceptor acceptor(context, path.native());
    std::thread server([&] {
        for (;;) {
            asio::local::stream_protocol::socket peer(context);
            std::error_code error;
            acceptor.accept(peer, error);
            // A failed accept is the only way out of this loop, and the join at the end depends on
            // it.
            if (error) return;
            std::array<std::uint8_t, 4> header{};
            asio::read(peer, asio::buffer(header), error);
            if (error) continue;
            // Takes the length from the low two bytes of the header, high byte first: 0, 0, 1, 2
            // gives 258. Bodies must stay below 65,536 bytes.
            std::string body((std::size_t(header[2]) << 8) | header[3], '\0');
            asio::read(peer, asio::buffer(body), error);
            std::string reply = frameOf(
                R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"observed","state":{},"error":null})");
            asio::write(peer, asio::buffer(reply), error);
        }
    });
    std::string request = frameOf(requestText(idNumber(1), R"({"operation":"status"})"));
    for (auto _ : state) {
        Client client(path);
        client.send(request);
        benchmark::DoNotOptimize(client.reply());
    }
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    acceptor.close();
    // The thread uses the acceptor and context by reference, so it must end before they are
    // destroyed.
    server.join();
}
BENCHMARK(AgentBareUnixSocketRoundTrip)->UseRealTime();

void StatusThroughTheAgentEndpoint(benchmark::State& state) {
    AgentEndpoint endpoint;
    endpoint.start();
    // Skipping before the loop keeps it from running, so no client connects to an unbound socket.
    if (!endpoint.waitUntilReady()) state.SkipWithError("the endpoint did not bind");
    std::string request = frameOf(requestText(idNumber(1), R"({"operation":"status"})"));
    for (auto _ : state) {
        // A new client per iteration, as a connection carries one request; connecting is part of
        // the measured time.
        Client client(endpoint.socket());
        client.send(request);
        benchmark::DoNotOptimize(client.reply());
    }
}
BENCHMARK(StatusThroughTheAgentEndpoint)->UseRealTime();

}  // namespace
