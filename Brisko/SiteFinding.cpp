/*
 * Converts a site finding to JSON and back under the same seven names. Both directions treat only
 * "ready" as optional, so a field added to one must be added to the other.
 */
#include "Brisko/SiteFinding.h"

#include "Brisko/ModelJson.h"

namespace Brisko {

nlohmann::ordered_json SiteFinding::toJson() const {
    // ordered_json keeps insertion order, so these assignments fix the order of members in the
    // text.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["url"] = url;
    json["site"] = site;
    json["host"] = host;
    json["vpn"] = vpn;
    json["direct"] = direct;
    json["verdict"] = verdict;
    modeljson::putIfPresent(json, "ready", ready);
    return json;
}

SiteFinding SiteFinding::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    SiteFinding finding;
    finding.url = reader.required<std::string>("url");
    finding.site = reader.required<std::string>("site");
    finding.host = reader.required<std::string>("host");
    finding.vpn = reader.required<std::string>("vpn");
    finding.direct = reader.required<std::string>("direct");
    finding.verdict = reader.required<std::string>("verdict");
    finding.ready = reader.optional<bool>("ready");
    return finding;
}

// Plain nlohmann::json sorts its keys, so the order set in toJson() survives only in the ordered
// overload.
void to_json(nlohmann::json& json, const SiteFinding& finding) { json = finding.toJson(); }
void to_json(nlohmann::ordered_json& json, const SiteFinding& finding) { json = finding.toJson(); }

}  // namespace Brisko
