// Site validation through the C interface against a bare libpsl lookup of the
// same names in the same run: the ratio of the two is the figure to watch.
#include <benchmark/benchmark.h>

#include <libpsl.h>

#include <string>
#include <vector>

#include "ambrel/vpn_client.h"

namespace {

const std::vector<std::string>& names() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        const char* bases[] = {"example.com",           "example.co.uk", "example.com.br", "example.github.io",
                               "xn--e1afmkfd.xn--p1ai", "example.org",   "example.de",     "example.net"};
        for (int i = 0; i < 64; ++i) out.push_back("site" + std::to_string(i) + "-" + bases[i % 8]);
        return out;
    }();
    return list;
}

std::string jsonList(const std::vector<std::string>& list, const std::string& prefix = "") {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + prefix + list[i] + "\"";
    return out + "]";
}

// What validating the list costs with nothing but the suffix list.
void BareLibpslLookup(benchmark::State& state) {
    const psl_ctx_t* list = psl_latest(nullptr);
    if (list == nullptr) list = psl_builtin();
    for (auto _ : state) {
        for (const auto& name : names()) benchmark::DoNotOptimize(psl_registrable_domain(list, name.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * names().size());
}
BENCHMARK(BareLibpslLookup);

// The same 64 names as the sites of one "validate" request.
void ValidateThroughInterface(benchmark::State& state) {
    std::string request = R"({"op":"validate","sites":)" + jsonList(names()) + R"(,"hosts":[]})";
    for (auto _ : state) vpn_client_string_free(vpn_client_sites(request.c_str()));
    state.SetItemsProcessed(state.iterations() * names().size());
}
BENCHMARK(ValidateThroughInterface);

// One name per request, the way a single site check arrives.
void ValidateOneSitePerRequest(benchmark::State& state) {
    std::vector<std::string> requests;
    for (const auto& name : names()) requests.push_back(R"({"op":"validate","sites":[")" + name + R"("],"hosts":[]})");
    for (auto _ : state) {
        for (const auto& request : requests) vpn_client_string_free(vpn_client_sites(request.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * requests.size());
}
BENCHMARK(ValidateOneSitePerRequest);

void NormalizeUrl(benchmark::State& state) {
    std::vector<std::string> requests;
    for (const auto& name : names()) {
        requests.push_back(R"({"op":"normalize","url":"  HTTPS://www.)" + name + R"(/path?q=1#top "})");
    }
    for (auto _ : state) {
        for (const auto& request : requests) vpn_client_string_free(vpn_client_sites(request.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * requests.size());
}
BENCHMARK(NormalizeUrl);

void NormalizeInternationalUrl(benchmark::State& state) {
    const char* request =
        "{\"op\":\"normalize\",\"url\":\"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80."
        "\xD1\x80\xD1\x84/\"}";
    for (auto _ : state) vpn_client_string_free(vpn_client_sites(request));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NormalizeInternationalUrl);

void EffectivePolicy(benchmark::State& state) {
    std::string request = R"({"op":"effectivePolicy","config":{"fetchedAt":100,"managed":["example.com"],)"
                          R"("managedHosts":["www.example.com"]},"sites":)" +
                          jsonList(names()) + R"(,"hosts":[],"now":200})";
    for (auto _ : state) vpn_client_string_free(vpn_client_sites(request.c_str()));
}
BENCHMARK(EffectivePolicy);

}  // namespace
