// Site validation through the C interface against a bare libpsl lookup of the
// same names in the same run: the ratio of the two is the figure to watch.
#include <benchmark/benchmark.h>

#include <libpsl.h>

#include <algorithm>
#include <chrono>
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

// The libpsl lookups validation cannot do without, and no more: a site is
// its own registrable domain when it is not a public suffix and what follows
// its first label is one (two lookups), and a host has a registrable domain
// when it is not a public suffix (one lookup).
struct Lookups {
    std::vector<const char*> suffixes;

    void site(const std::string& name) {
        suffixes.push_back(name.c_str());
        suffixes.push_back(name.c_str() + name.find('.') + 1);
    }
    void host(const std::string& name) { suffixes.push_back(name.c_str()); }
};

// The request and its baseline interleaved in one run: each iteration times
// the interface's validation of the names and bare libpsl making the lookups
// that validation needs, and the counter "ratio" is the one figure to compare
// across machines. Argument 0: 64 names in one request; 1: the same with 64
// hosts of 250 bytes; 2: one name per request.
void ValidateAgainstLibpsl(benchmark::State& state) {
    const psl_ctx_t* list = psl_latest(nullptr);
    if (list == nullptr) list = psl_builtin();
    std::vector<std::string> hosts;
    std::vector<std::string> requests;
    Lookups lookups;
    for (const auto& name : names()) lookups.site(name);
    if (state.range(0) == 1) {
        for (const auto& name : names()) {
            // Labels stay within 63 bytes so that every host is valid and
            // the whole list is checked.
            std::string host = std::string(61, 'a') + "." + std::string(61, 'b') + "." + name;
            while (host.size() + 2 <= 250) {
                host.insert(0, std::string(std::min<std::size_t>(60, 250 - host.size() - 1), 'c') + ".");
            }
            hosts.push_back(host);
        }
        for (const auto& host : hosts) lookups.host(host);
        requests.push_back(R"({"op":"validate","sites":)" + jsonList(names()) + R"(,"hosts":)" + jsonList(hosts) + "}");
    } else if (state.range(0) == 2) {
        for (const auto& name : names())
            requests.push_back(R"({"op":"validate","sites":[")" + name + R"("],"hosts":[]})");
    } else {
        requests.push_back(R"({"op":"validate","sites":)" + jsonList(names()) + R"(,"hosts":[]})");
    }
    for (const auto& request : requests) {
        char* answer = vpn_client_sites(request.c_str());
        if (std::string(answer) != "true") state.SkipWithError("the policy is refused, so the run measures nothing");
        vpn_client_string_free(answer);
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration interface {
    }, baseline{};
    for (auto _ : state) {
        auto start = Clock::now();
        for (const auto& request : requests) vpn_client_string_free(vpn_client_sites(request.c_str()));
        auto middle = Clock::now();
        for (const char* suffix : lookups.suffixes) benchmark::DoNotOptimize(psl_is_public_suffix(list, suffix));
        auto end = Clock::now();
        interface += middle - start;
        baseline += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    state.counters["ratio"] = baseline.count() > 0 ? static_cast<double>(interface.count()) / baseline.count() : 0;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names().size() + hosts.size()));
}
BENCHMARK(ValidateAgainstLibpsl)->Arg(0)->Arg(1)->Arg(2)->UseManualTime();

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
