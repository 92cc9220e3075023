#include <benchmark/benchmark.h>

#include "Brisko/HelperCommand.h"
#include "Brisko/ModelJson.h"
#include "Brisko/PlovekConfiguration.h"
#include "Brisko/tests/LargestPolicy.h"

namespace {

using Brisko::testing::largestPolicy;

using namespace Brisko;
namespace PC = PlovekConfiguration;

TunnelStartRequest largestRequest() {
    TunnelStartRequest request;
    TunnelProfile& profile = request.profile;
    profile.deviceID = *platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    profile.revision = 7;
    profile.serverPublicKey = encodeBase64(std::vector<std::uint8_t>(32, 7));
    profile.endpointAddress = "185.1.2.3";
    profile.endpointPort = 51820;
    profile.ipv4Address = "10.64.0.2";
    profile.ipv6Address = "fd00:64::2";
    profile.dnsServers = {"10.64.0.1", "10.64.0.2", "fd00:64::1"};
    profile.mtu = 1420;
    profile.leaseExpiresAt = 2'000'000'000;
    VlessProfile vless;
    vless.serverAddress = "185.1.2.4";
    vless.serverPort = 443;
    vless.serverName = std::string(240, 'a') + ".example.com";
    vless.publicKey = encodeBase64(std::vector<std::uint8_t>(32, 9));
    vless.shortId = "0123456789abcdef";
    vless.uuid = *platform::UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E");
    vless.flow = "xtls-rprx-vision";
    vless.fingerprint = "chrome";
    vless.leaseExpiresAt = 2'000'000'000;
    request.vless = vless;
    request.privateKey = std::vector<std::uint8_t>(32, 5);
    request.policy = largestPolicy();
    return request;
}

PC::Context largestContext() {
    return PC::Context("abcdefghijklmno", "/Library/Application Support/VelkoVPN", 65535, std::string(128, 'S'));
}

template <typename Call>
void run(benchmark::State& state, Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(call());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void DocumentWireGuard(benchmark::State& state) {
    const auto request = largestRequest();
    const auto context = largestContext();
    run(state, [&] { return PC::make(request, context, "wireguard"); });
}
BENCHMARK(DocumentWireGuard)->Unit(benchmark::kMicrosecond);

void DocumentVless(benchmark::State& state) {
    const auto request = largestRequest();
    const auto context = largestContext();
    run(state, [&] { return PC::make(request, context, "vless"); });
}
BENCHMARK(DocumentVless)->Unit(benchmark::kMicrosecond);

// The document of a request validated where it entered: no validation here.
void DocumentOfAValidatedRequest(benchmark::State& state) {
    const auto request = ValidatedStartRequest::check(largestRequest(), std::chrono::system_clock::now());
    const auto context = largestContext();
    run(state, [&] { return PC::make(request, context, "wireguard"); });
}
BENCHMARK(DocumentOfAValidatedRequest)->Unit(benchmark::kMicrosecond);

// Baseline: writing the finished document out as text.
void DocumentBaselineWriting(benchmark::State& state) {
    const auto document = nlohmann::json::parse(PC::make(largestRequest(), largestContext(), "wireguard"));
    run(state, [&] { return document.dump(); });
}
BENCHMARK(DocumentBaselineWriting)->Unit(benchmark::kMicrosecond);

// The helper's connect path, call for call as the daemon makes it: the
// listener decodes and validates the frame body once, the runtime writes the
// three rule sets (MacHelperRuntime::updatePolicy) and the engine's document
// from the validated values, and a policy change's confirmation hashes the
// apps rule set again (EngineController::confirmPolicy). Nothing after the
// decoding validates, so this is the whole of the policy's cost per connect.
void ConnectPath(benchmark::State& state) {
    HelperCommand command(HelperCommand::Operation::connect, largestRequest());
    const std::string body = command.encode();
    const auto context = largestContext();
    run(state, [&] {
        auto decoded = HelperCommand::decodeValidated(body);
        const ValidatedPolicy policy = decoded.request->policy();
        std::size_t size = PC::sites(policy).size() + PC::apps(policy).size();
        size += PC::policy(policy.get()).size();
        size += PC::make(*decoded.request, context, "wireguard").size();
        size += PC::apps(decoded.request->policy()).size();
        return size;
    });
}
BENCHMARK(ConnectPath)->Unit(benchmark::kMicrosecond);

// Baseline: the request's validation alone, which every document pays first.
void DocumentBaselineValidation(benchmark::State& state) {
    const auto request = largestRequest();
    run(state, [&] {
        request.validate(std::chrono::system_clock::now());
        return 0;
    });
}
BENCHMARK(DocumentBaselineValidation)->Unit(benchmark::kMicrosecond);

void SitesRuleSet(benchmark::State& state) {
    const auto policy = largestPolicy();
    run(state, [&] { return PC::sites(policy); });
}
BENCHMARK(SitesRuleSet)->Unit(benchmark::kMicrosecond);

void AppsRuleSet(benchmark::State& state) {
    const auto policy = largestPolicy();
    run(state, [&] { return PC::apps(policy); });
}
BENCHMARK(AppsRuleSet)->Unit(benchmark::kMicrosecond);

}  // namespace
