/*
 * Turns one JSON request text into one JSON answer text. The text goes first to the flat reading
 * and, when that declines it, to the tree reading; the member "op" then picks the operation, and
 * overloads for the two request types let most operations share one template. Operations fetch
 * their members as optionals and answer null when a needed one is absent or of the wrong type.
 * Names stay views until an operation needs strings of its own, so the request must outlive the
 * work on it.
 */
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

// A JSON text, not an empty string, so a caller can tell a refused request from the verdict false.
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
    // An absent key and a wrong type give the same empty result. One element that is not a string
    // refuses the whole list rather than being skipped.
    if (value == nullptr || value->kind != Kind::array || !value->onlyStrings) return std::nullopt;
    return value->views;
}

// Copies the names, since the configuration and the effective policy work on vectors of owned
// strings.
std::optional<Strings> stringArray(const RequestValue* value) {
    auto views = viewArray(value);
    if (!views) return std::nullopt;
    return Strings(views->begin(), views->end());
}

std::optional<std::uint64_t> unsignedInteger(const RequestValue* value) {
    if (value == nullptr || value->kind != Kind::number) return std::nullopt;
    // The number is itself empty for a negative, a fraction or an exponent, so -1 and 1.5 are
    // refused here although their kind is number.
    return value->number;
}

// Every key of the configuration is optional, but one that is present must
// have the right type, or the whole request is refused.
std::optional<Sites> readConfiguration(const RequestValue* value) {
    // The configuration itself is required, but an empty object will do: it keeps the defaults,
    // where a fetchedAt of 0 selects the built-in managed entries.
    if (value == nullptr || value->kind != Kind::object) return std::nullopt;
    Sites config;
    if (const RequestValue* disabled = member(*value, "disabled")) {
        // Without this check a value such as the string "true" would pass as false, the flag's
        // default.
        if (disabled->kind != Kind::boolean) return std::nullopt;
        config.disabled = disabled->flag;
    }
    // Each key is paired with the address of its field, so writing through the pointer fills
    // config itself. An absent key leaves its field empty.
    for (auto [key, list] : {std::pair{"veto", &config.veto}, std::pair{"managed", &config.managed},
                             std::pair{"managedHosts", &config.managedHosts}}) {
        if (const RequestValue* found = member(*value, key)) {
            auto strings = stringArray(found);
            if (!strings) return std::nullopt;
            *list = std::move(*strings);
        }
    }
    // The revision plays no part in the effective policy, yet one of the wrong type still refuses
    // the request.
    for (auto [key, number] : {std::pair{"revision", &config.revision}, std::pair{"fetchedAt", &config.fetchedAt}}) {
        if (const RequestValue* found = member(*value, key)) {
            auto parsed = unsignedInteger(found);
            if (!parsed) return std::nullopt;
            *number = *parsed;
        }
    }
    return config;
}

// What the operations ask of a request, from either reading.
std::optional<std::string_view> stringMember(const RequestValue& request, std::string_view key) {
    return stringValue(member(request, key));
}

std::optional<std::span<const std::string_view>> listMember(const RequestValue& request, std::string_view key) {
    return viewArray(member(request, key));
}

std::optional<std::string_view> stringMember(const FlatRequest& request, std::string_view key) {
    const FlatRequest::Member* found = request.member(key);
    if (found == nullptr || found->list) return std::nullopt;
    return found->text;
}

std::optional<std::span<const std::string_view>> listMember(const FlatRequest& request, std::string_view key) {
    const FlatRequest::Member* found = request.member(key);
    if (found == nullptr || !found->list) return std::nullopt;
    // An empty list comes back as an empty span inside a filled optional, so it counts as given,
    // not as missing.
    return request.names(*found);
}

std::string boolean(bool value) { return value ? "true" : "false"; }

template <class Request>
std::string validate(const Request& request) {
    auto sites = listMember(request, "sites");
    auto hosts = listMember(request, "hosts");
    // Null means a list was missing or malformed; false means both were read but break the policy
    // rules. Two empty lists answer true, while a host with no sites answers false.
    if (!sites || !hosts) return std::string(refused);
    return boolean(validPolicy(*sites, *hosts));
}

template <class Request>
std::string normalizeUrl(const Request& request) {
    auto url = stringMember(request, "url");
    if (!url) return std::string(refused);
    auto result = normalize(*url);
    const auto* entry = std::get_if<SiteEntry>(&result);
    // The reason for a rejected URL is dropped: it answers null, just as a missing one does.
    if (entry == nullptr) return std::string(refused);
    return json::write(Json{{"host", entry->host}, {"site", entry->site}, {"url", entry->url}});
}

std::string effectivePolicyAnswer(const RequestValue& request) {
    auto config = readConfiguration(member(request, "config"));
    auto sites = stringArray(member(request, "sites"));
    auto hosts = stringArray(member(request, "hosts"));
    auto now = unsignedInteger(member(request, "now"));
    if (!config || !sites || !hosts || !now) return std::string(refused);
    // With managed sites enabled and fetchedAt 1000, a now of 605799 gives an age of 604799 and
    // the fetched lists still join; one second later only the user's own remain.
    auto policy = config->effectivePolicy(*sites, *hosts, *now);
    return json::write(Json{{"hosts", policy.hosts}, {"sites", policy.sites}});
}

// A flat request holds neither the configuration's object nor the time's
// number, so the tree's reading would refuse it too.
std::string effectivePolicyAnswer(const FlatRequest&) { return std::string(refused); }

template <class Request>
std::string containsApp(const Request& request) {
    auto container = stringMember(request, "container");
    auto path = stringMember(request, "path");
    if (!container || !path) return std::string(refused);
    return boolean(apps::contains(*container, *path));
}

template <class Request>
std::string normalizeApp(const Request& request) {
    auto path = stringMember(request, "path");
    if (!path) return std::string(refused);
    auto result = apps::normalize(*path);
    if (const auto* normal = std::get_if<std::string>(&result)) return json::write(Json{{"path", *normal}});
    // Unlike a rejected URL, a rejected path answers with an object naming the error; null is left
    // for a request without a path string.
    return json::write(Json{{"error", apps::toString(std::get<apps::AppPathError>(result))}});
}

template <class Request>
std::string validateApps(const Request& request) {
    auto list = listMember(request, "apps");
    if (!list) return std::string(refused);
    return boolean(apps::validPolicy(Strings(list->begin(), list->end())));
}

// Operation names are matched exactly, case included, and an unknown one is refused. The call for
// effectivePolicy resolves by overload, so a flat request gets its refusal there.
template <class Request>
std::string answerOf(const Request& request) {
    auto op = stringMember(request, "op");
    if (!op) return std::string(refused);
    if (*op == "validate") return validate(request);
    if (*op == "normalize") return normalizeUrl(request);
    if (*op == "effectivePolicy") return effectivePolicyAnswer(request);
    if (*op == "containsApp") return containsApp(request);
    if (*op == "normalizeApp") return normalizeApp(request);
    if (*op == "validateApps") return validateApps(request);
    return std::string(refused);
}

}  // namespace

std::string answer(std::optional<std::string_view> request) {
    if (!request) return std::string(refused);
    // A site check's request is flat, and read as such it costs a fraction
    // of the tree; any other text is read whole.
    {
        FlatRequest flat;
        // A flat reading is final: a null answer from it is not tried again with the tree, which
        // would hold the same members and refuse as well.
        if (readFlatRequest(*request, flat)) return answerOf(flat);
    }
    BorrowedRequest read;
    // A text can be sound JSON and still be no request, such as a bare number or an array, hence
    // the check of the kind after the reading.
    if (!readBorrowedRequest(*request, read) || read.value.kind != Kind::object) return std::string(refused);
    return answerOf(read.value);
}

}  // namespace ambrel::sites
