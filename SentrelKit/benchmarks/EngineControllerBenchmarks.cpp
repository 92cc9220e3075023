// A health probe checks, before it sends, that every listener on the
// engine's port is the engine's own (reading /proc). That check must stay a
// small part of a probe: both runs below make the same loopback GET to the
// real engine stand-in, one through the controller with the check, one bare.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <httplib.h>
#include <asio/thread_pool.hpp>

#include "Brisko/PlovekConfiguration.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/EngineController.h"
#include "SentrelKit/RoutingProcess.h"

namespace {

namespace fs = std::filesystem;

// Port 0 in the zeroed address lets the kernel pick an unused loopback port, and getsockname reads
// that choice back. The socket is closed before returning so that the engine can bind the port
// itself.
std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order: 40000 is the bytes 9C 40, which a little-endian
    // machine would read as 16540 without ntohs.
    return ntohs(address.sin_port);
}

// One running engine with its own folder and port, for the lifetime of a benchmark function. The
// port, secret and label initialisers run before the constructor body, which needs them for the
// configuration context.
struct Engine {
    fs::path folder;
    std::uint16_t port = freePort();
    std::string secret = std::string("Benchmark_secret-0123456789abcdefghijklmnop");
    std::string label = std::string(40, 'b');
    std::string healthDomain;
    std::unique_ptr<SentrelKit::RoutingProcess> process;

    Engine() {
        // mkdtemp overwrites the X characters in place, so it needs a writable string rather than
        // a temporary.
        std::string pattern = (fs::temp_directory_path() / "velko-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        const fs::path state = folder / "state";
        fs::create_directories(state);
        fs::permissions(state, fs::perms::owner_all);
        fs::copy_file(VELKO_PLOVEK_STANDIN, folder / "vpn-plovek");
        const auto policy = Brisko::RoutingPolicy::initial();
        // Each temporary stream closes its file at the end of its statement, so the three
        // documents are written out before the process starts.
        std::ofstream(state / "sites.json") << Brisko::PlovekConfiguration::sites(policy);
        std::ofstream(state / "apps.json") << Brisko::PlovekConfiguration::apps(policy);
        std::ofstream(state / "country.json") << Brisko::PlovekConfiguration::policy(policy);
        // The engine is configured with the same port and secret that the benchmarks later send
        // their requests with.
        Brisko::PlovekConfiguration::Context context("en0", state.string(), port, secret, label);
        healthDomain = context.healthDomain();
        process = std::make_unique<SentrelKit::RoutingProcess>(
            (state / "tmp").string(), [](Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&) {});
        process->start((folder / "vpn-plovek").string(),
                       Brisko::PlovekConfiguration::make(Brisko::testing::validRequest(), context, "wireguard"),
                       (state / "clock").string(), std::nullopt, std::nullopt);
        // Waits for the engine to listen, at most 500 sleeps of 10 ms, so about 5 s plus the
        // checks themselves. Running out of tries is not reported here; the request loops then
        // skip with an error.
        for (int i = 0; i < 500 && !SentrelKit::EngineController::listenersBelongTo(port, process->pid()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The engine stops before its folder goes, and the error_code overload keeps a failed removal
    // from throwing out of the destructor.
    ~Engine() {
        process->stop();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void probeWithListenerCheck(benchmark::State& state) {
    Engine engine;
    asio::thread_pool pool(1);
    SentrelKit::EngineController controller(pool.get_executor());
    // The pid is fetched through a callback that refers to the local engine, which is declared
    // first and so outlives the controller.
    SentrelKit::EngineController::Endpoint endpoint{engine.port, engine.secret, engine.healthDomain,
                                                    [&] { return engine.process->pid(); }};
    for (auto _ : state) {
        bool healthy = controller.probeNow(endpoint, true);
        // SkipWithError does not leave a range-based loop by itself, hence the break.
        if (!healthy) {
            state.SkipWithError("the probe failed");
            break;
        }
        benchmark::DoNotOptimize(healthy);
    }
    pool.join();
}
BENCHMARK(probeWithListenerCheck)->Unit(benchmark::kMicrosecond);

void bareLoopbackGet(benchmark::State& state) {
    Engine engine;
    // Asks for the health domain taken from the engine's own context.
    const std::string path = "/dns/query?name=" + engine.healthDomain + "&type=A";
    for (auto _ : state) {
        // A fresh connection per request, as the controller makes.
        httplib::Client client("127.0.0.1", engine.port);
        auto result = client.Get(path, {{"Authorization", "Bearer " + engine.secret}});
        if (!result || result->status != 200) {
            state.SkipWithError("the GET failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(bareLoopbackGet)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The check alone, to tell its share of a probe.
void listenerCheckAlone(benchmark::State& state) {
    // Built before the loop, so the engine's start-up is not timed.
    Engine engine;
    for (auto _ : state) {
        bool owned = SentrelKit::EngineController::listenersBelongTo(engine.port, engine.process->pid());
        benchmark::DoNotOptimize(owned);
    }
}
BENCHMARK(listenerCheckAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
