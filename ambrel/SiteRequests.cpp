#include "ambrel/SiteRequests.h"

#include <span>
#include <variant>
#include <vector>

#include "ambrel/Apps.h"
#include "ambrel/Json.h"
#include "ambrel/RequestReader.h"
#include "ambrel/Sites.h"

namespace ambrel::sites {

namespace {

using Json = nlohmann::json;
using Kind = RequestValue::Kind;
using Strings = std::vector<std::string>;

constexpr std::string_view refused = "null";

// The request is read for this call alone, so its strings and lists stay
// views of the request's text.
const RequestValue* member(const RequestValue& object, std::string_view key) { return object.member(key); }

std::optional<std::string_view> stringValue(const RequestValue* value) {
    if (value == nullptr || value->kind != Kind::string) return std::nullopt;
    return value->text;
}

// Only the validation of sites, the hottest request, keeps the views.
std::optional<std::span<const std::string_view>> viewArray(const RequestValue* value) {
    if (value == nullptr || value->kind != Kind::array || !value->onlyStrings) return std::nullopt;
    return value->views;
}

std::optional<Strings> stringArray(const RequestValue* value) {
    auto views = viewArray(value);
    if (!views) return std::nullopt;
    return Strings(views->begin(), views->end());
}

std::optional<std::uint64_t> unsignedInteger(const RequestValue* value) {
    if (value == nullptr || value->kind != Kind::number) return std::nullopt;
    return value->number;
}

// Every key of the configuration is optional, but one that is present must
// have the right type, or the whole request is refused.
std::optional<Sites> readConfiguration(const RequestValue* value) {
    if (value == nullptr || value->kind != Kind::object) return std::nullopt;
    Sites config;
    if (const RequestValue* disabled = member(*value, "disabled")) {
        if (disabled->kind != Kind::boolean) return std::nullopt;
        config.disabled = disabled->flag;
    }
    for (auto [key, list] : {std::pair{"veto", &config.veto}, std::pair{"managed", &config.managed},
                             std::pair{"managedHosts", &config.managedHosts}}) {
        if (const RequestValue* found = member(*value, key)) {
            auto strings = stringArray(found);
            if (!strings) return std::nullopt;
            *list = std::move(*strings);
        }
    }
    for (auto [key, number] : {std::pair{"revision", &config.revision}, std::pair{"fetchedAt", &config.fetchedAt}}) {
        if (const RequestValue* found = member(*value, key)) {
            auto parsed = unsignedInteger(found);
            if (!parsed) return std::nullopt;
            *number = *parsed;
        }
    }
    return config;
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string validate(const RequestValue& request) {
    auto sites = viewArray(member(request, "sites"));
    auto hosts = viewArray(member(request, "hosts"));
    if (!sites || !hosts) return std::string(refused);
    return boolean(validPolicy(*sites, *hosts));
}

std::string normalizeUrl(const RequestValue& request) {
    auto url = stringValue(member(request, "url"));
    if (!url) return std::string(refused);
    auto result = normalize(*url);
    const auto* entry = std::get_if<SiteEntry>(&result);
    if (entry == nullptr) return std::string(refused);
    return json::write(Json{{"host", entry->host}, {"site", entry->site}, {"url", entry->url}});
}

std::string effectivePolicyAnswer(const RequestValue& request) {
    auto config = readConfiguration(member(request, "config"));
    auto sites = stringArray(member(request, "sites"));
    auto hosts = stringArray(member(request, "hosts"));
    auto now = unsignedInteger(member(request, "now"));
    if (!config || !sites || !hosts || !now) return std::string(refused);
    auto policy = config->effectivePolicy(*sites, *hosts, *now);
    return json::write(Json{{"hosts", policy.hosts}, {"sites", policy.sites}});
}

std::string containsApp(const RequestValue& request) {
    auto container = stringValue(member(request, "container"));
    auto path = stringValue(member(request, "path"));
    if (!container || !path) return std::string(refused);
    return boolean(apps::contains(*container, *path));
}

std::string normalizeApp(const RequestValue& request) {
    auto path = stringValue(member(request, "path"));
    if (!path) return std::string(refused);
    auto result = apps::normalize(*path);
    if (const auto* normal = std::get_if<std::string>(&result)) return json::write(Json{{"path", *normal}});
    return json::write(Json{{"error", apps::toString(std::get<apps::AppPathError>(result))}});
}

std::string validateApps(const RequestValue& request) {
    auto list = stringArray(member(request, "apps"));
    if (!list) return std::string(refused);
    return boolean(apps::validPolicy(*list));
}

}  // namespace

std::string answer(std::optional<std::string_view> request) {
    if (!request) return std::string(refused);
    BorrowedRequest read;
    if (!readBorrowedRequest(*request, read) || read.value.kind != Kind::object) return std::string(refused);
    const RequestValue* parsed = &read.value;
    auto op = stringValue(member(*parsed, "op"));
    if (!op) return std::string(refused);
    if (*op == "validate") return validate(*parsed);
    if (*op == "normalize") return normalizeUrl(*parsed);
    if (*op == "effectivePolicy") return effectivePolicyAnswer(*parsed);
    if (*op == "containsApp") return containsApp(*parsed);
    if (*op == "normalizeApp") return normalizeApp(*parsed);
    if (*op == "validateApps") return validateApps(*parsed);
    return std::string(refused);
}

}  // namespace ambrel::sites
