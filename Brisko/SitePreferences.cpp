/*
 * Converts the managed site lists to and from JSON and puts questions about sites to the policy
 * core, one JSON text out and one back. Both normalize and policy go through call, which owns the
 * core's returned string, and they differ in how they treat an unusable answer: normalize throws,
 * while policy falls back to the lists it was given. The names written by toJson serve twice,
 * since fromJson reads them back and policy sends them to the core as "config".
 */
#include "Brisko/SitePreferences.h"

#include <memory>

#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"
#include "ambrel/vpn_client.h"

namespace Brisko {
namespace {

// Strings from the core go back through its own free function, not delete. unique_ptr skips this
// call when it holds null.
struct CoreStringRelease {
    void operator()(char* text) const noexcept { vpn_client_string_free(text); }
};
using CoreString = std::unique_ptr<char, CoreStringRelease>;

// An empty array passes, so an answer may clear a list.
bool isArrayOfStrings(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value) {
        if (!element.is_string()) return false;
    }
    return true;
}

}  // namespace

// ordered_json keeps the order of insertion, so the members appear as assigned here.
nlohmann::ordered_json SitePreferences::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["disabled"] = disabled;
    json["veto"] = veto;
    json["managed"] = managed;
    json["managedHosts"] = managedHosts;
    json["revision"] = revision;
    json["fetchedAt"] = fetchedAt;
    return json;
}

// The fallbacks repeat the struct's initial values and must change with them, or an absent member
// would read differently from a fresh object.
SitePreferences SitePreferences::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    SitePreferences preferences;
    preferences.disabled = reader.value<bool>("disabled", false);
    preferences.veto = reader.value<std::vector<std::string>>("veto", {});
    preferences.managed = reader.value<std::vector<std::string>>("managed", {});
    preferences.managedHosts = reader.value<std::vector<std::string>>("managedHosts", {});
    preferences.revision = reader.value<std::uint64_t>("revision", 0);
    preferences.fetchedAt = reader.value<std::uint64_t>("fetchedAt", 0);
    return preferences;
}

nlohmann::json SitePreferences::call(const nlohmann::json& request) {
    // dump() refuses text that is not UTF-8, so the core never sees any.
    // Embedded NULs are escaped, so the C string carries the whole request.
    const std::string text = request.dump();
    const CoreString answer(vpn_client_sites(text.c_str()));
    // This nullptr becomes a JSON null, which callers recognise because it is not an object.
    if (!answer) return nullptr;
    // Parsed while the core's string is alive; released on every path.
    return nlohmann::json::parse(answer.get());
}

SitePreferences::NormalizedSite SitePreferences::normalize(std::string_view url) {
    const auto answer = call({{"op", "normalize"}, {"url", std::string(url)}});
    if (!answer.is_object()) throw PlovekException(PlovekError::invalidPolicy);
    // Extra members are checked too, so one that is not a string rejects the whole answer.
    for (const auto& item : answer.items()) {
        if (!item.value().is_string()) throw PlovekException(PlovekError::invalidPolicy);
    }
    // The answer is const, and operator[] on a const object needs the key to exist, so presence is
    // settled first.
    if (!answer.contains("url") || !answer.contains("site") || !answer.contains("host")) {
        throw PlovekException(PlovekError::invalidPolicy);
    }
    return NormalizedSite{answer["url"].get<std::string>(), answer["site"].get<std::string>(),
                          answer["host"].get<std::string>()};
}

RoutingPolicy SitePreferences::policy(bool countryRouting, std::vector<std::string> sites,
                                      std::vector<std::string> hosts) const {
    return policy(countryRouting, std::move(sites), std::move(hosts), std::chrono::system_clock::now());
}

RoutingPolicy SitePreferences::policy(bool countryRouting, std::vector<std::string> sites,
                                      std::vector<std::string> hosts, std::chrono::system_clock::time_point now) const {
    // A configuration that cannot be written goes as an empty object, which
    // the core reads as all defaults.
    nlohmann::json config = nlohmann::json(toJson());
    // A trial run: dump() throws on text that is not UTF-8. Catching that here costs only the
    // configuration; left to call, it would cost the whole answer.
    try {
        (void)config.dump();
    } catch (const nlohmann::json::exception&) {
        config = nlohmann::json::object();
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast would wrap to a huge time.
    // Half a second before the epoch floors to -1 and is sent as 0.
    const std::uint64_t nowSeconds = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;

    // The user's lists move into the result first, so each early return below hands them back
    // untouched.
    RoutingPolicy result{countryRouting, std::move(sites), std::move(hosts), {}};
    nlohmann::json answer;
    try {
        answer = call({{"op", "effectivePolicy"},
                       {"config", config},
                       {"sites", result.sites},
                       {"hosts", result.hosts},
                       {"now", nowSeconds}});
    } catch (const std::exception&) {
        return result;
    }
    if (!answer.is_object()) return result;
    // Every member is checked before either list is replaced, so a malformed "hosts" cannot leave
    // new sites beside old hosts.
    for (const auto& item : answer.items()) {
        if (!isArrayOfStrings(item.value())) return result;
    }
    // A missing member keeps the user's list, while an empty array replaces it with nothing.
    if (answer.contains("sites")) result.sites = answer["sites"].get<std::vector<std::string>>();
    if (answer.contains("hosts")) result.hosts = answer["hosts"].get<std::vector<std::string>>();
    return result;
}

void to_json(nlohmann::json& json, const SitePreferences& preferences) { json = preferences.toJson(); }
void to_json(nlohmann::ordered_json& json, const SitePreferences& preferences) { json = preferences.toJson(); }

}  // namespace Brisko
