/*
 * Moves switches and faults between JSON and their plain structs, checking each value on the way
 * in. Every refusal goes through one throwing helper, and the typed readers for integers, booleans
 * and text add the key to the message. Reading builds a separate object and hands it over only
 * once the whole document has passed, so an exception leaves the caller's state as it was. Writing
 * uses the member names that reading accepts, so a written document can be read back.
 */
#include "standins/services/Switches.h"

#include "standins/services/Releases.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace velko_services {

namespace {

constexpr std::array<std::string_view, 5> accessValues = {"active", "invite_required", "suspended", "expired",
                                                          "paused"};
// The order must match Fault::Kind, because fromJson casts an index of this table to the enum and
// toJson indexes the table with the enum. Name 1, "stall", is Kind::stall only by position.
constexpr std::array<std::string_view, 3> kindNames = {"answer", "stall", "close"};

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// Takes a whole number from low to high, both ends included. A float such as 3.0 is refused, since
// nlohmann::json keeps it as a floating-point number.
std::int64_t integer(const nlohmann::json& value, const std::string& key, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) refuse(key + " must be an integer");
    auto number = value.get<std::int64_t>();
    // The conversion to signed can wrap: 18446744073709551615 becomes -1, which clockOffset's
    // range would accept. Reading the value again as unsigned catches that before the range test.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        refuse(key + " is out of range");
    if (number < low || number > high) refuse(key + " is out of range");
    return number;
}

bool boolean(const nlohmann::json& value, const std::string& key) {
    if (!value.is_boolean()) refuse(key + " must be true or false");
    return value.get<bool>();
}

std::string text(const nlohmann::json& value, const std::string& key) {
    if (!value.is_string()) refuse(key + " must be a string");
    return value.get<std::string>();
}

}  // namespace

void Switches::apply(const nlohmann::json& patch) {
    if (!patch.is_object()) refuse("switches must be a JSON object");
    // Edits go to a copy that replaces *this after the loop. With {"vless":true,"pendingCount":-1}
    // the second member throws and vless keeps its old value too.
    Switches next = *this;
    for (const auto& [key, value] : patch.items()) {
        if (key == "tokenLifetime")
            next.tokenLifetime = integer(value, key, 1, 86400);
        else if (key == "codeLifetime")
            next.codeLifetime = integer(value, key, 0, 86400);
        else if (key == "pendingCount")
            next.pendingCount = integer(value, key, 0, 1'000'000);
        else if (key == "deviceLimit")
            next.deviceLimit = integer(value, key, 0, 1'000);
        else if (key == "clockOffset")
            next.clockOffset = integer(value, key, -10LL * 365 * 86400, 10LL * 365 * 86400);
        else if (key == "vless")
            next.vless = boolean(value, key);
        else if (key == "denySignIn")
            next.denySignIn = boolean(value, key);
        else if (key == "updateVersion") {
            auto version = text(value, key);
            // The empty string skips the format check because it is a valid setting: it selects
            // the running release.
            if (!version.empty() && !isReleaseVersion(version)) refuse("updateVersion is no release version");
            next.updateVersion = version;
        } else if (key == "accountAccess") {
            auto access = text(value, key);
            bool known = false;
            for (auto name : accessValues) known = known || name == access;
            if (!known) refuse("accountAccess names no access state");
            next.accountAccess = access;
        } else {
            // Reached by a misspelt key such as "pendingCont", which would otherwise leave the
            // switch at its old value unnoticed.
            refuse("unknown switch " + key);
        }
    }
    *this = std::move(next);
}

nlohmann::json Switches::toJson() const {
    return {{"tokenLifetime", tokenLifetime}, {"codeLifetime", codeLifetime}, {"pendingCount", pendingCount},
            {"accountAccess", accountAccess}, {"deviceLimit", deviceLimit},   {"vless", vless},
            {"denySignIn", denySignIn},       {"clockOffset", clockOffset},   {"updateVersion", updateVersion}};
}

Fault Fault::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) refuse("a fault must be a JSON object");
    Fault fault;
    bool hasOperation = false;
    for (const auto& [key, value] : json.items()) {
        if (key == "operation") {
            fault.operation = text(value, key);
            // An empty name counts as no operation, so {"operation":""} is refused after the loop
            // just like {}.
            hasOperation = !fault.operation.empty();
        } else if (key == "grantType") {
            fault.grantType = text(value, key);
        } else if (key == "kind") {
            auto name = text(value, key);
            bool known = false;
            // The index of the matching name becomes the enum value: "close" is found at 2 and
            // gives Kind::close.
            for (std::size_t i = 0; i < kindNames.size(); ++i)
                if (kindNames[i] == name) fault.kind = Kind(i), known = true;
            if (!known) refuse("kind must be answer, stall or close");
        } else if (key == "status") {
            fault.status = int(integer(value, key, 100, 599));
        } else if (key == "body") {
            // A JSON value is sent as its text; a string is sent as it stands.
            fault.body = value.is_string() ? value.get<std::string>() : value.dump();
        } else if (key == "stallMilliseconds") {
            fault.stallMilliseconds = integer(value, key, 0, 3'600'000);
        } else if (key == "times") {
            // null leaves times absent, meaning no limit. toJson writes an absent count as null,
            // so this keeps its output readable here.
            if (!value.is_null()) fault.times = integer(value, key, 1, 1'000'000);
        } else {
            refuse("unknown fault member " + key);
        }
    }
    if (!hasOperation) refuse("a fault needs an operation");
    return fault;
}

nlohmann::json Fault::toJson() const {
    nlohmann::json json = {{"operation", operation},
                           {"kind", kindNames[std::size_t(kind)]},
                           {"status", status},
                           {"body", body},
                           {"stallMilliseconds", stallMilliseconds},
                           {"times", times ? nlohmann::json(*times) : nlohmann::json()}};
    // Left out when absent instead of written as null, because fromJson accepts only a string for
    // this key.
    if (grantType) json["grantType"] = *grantType;
    return json;
}

}  // namespace velko_services
