/*
 * Reduces raw probe JSON to a closed set of values by building a new record rather than deleting
 * from the old one, so a member that nobody expected is not carried over. sanitize_trace does this
 * for the HTTPS trace probes and takes its failure word from safe_error, which EgressRecord.cpp
 * also calls directly for its other probes.
 */
#include "desktop/diagnostics/EgressProbe.h"
#include "desktop/diagnostics/JsonFields.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace pindle::egress {
namespace {

using nlohmann::json;

// The match is exact and case-sensitive. A class that is not listed reaches the record as
// "unknown", so a new one has to be added here, with the array size raised, before it shows up by
// name.
constexpr std::array<std::string_view, 17> failure_classes{"empty",
                                                           "timeout",
                                                           "dnsFailed",
                                                           "tlsFailed",
                                                           "httpError",
                                                           "readFailed",
                                                           "unreachable",
                                                           "connectFailed",
                                                           "bodyTruncated",
                                                           "requestFailed",
                                                           "budgetExceeded",
                                                           "connectionReset",
                                                           "connectionClosed",
                                                           "permissionDenied",
                                                           "addrNotAvailable",
                                                           "clientInitFailed",
                                                           "connectionRefused"};

// Unsigned integers only: a negative or fractional number is not one.
bool is_tag(const json& value, std::size_t max_length) {
    // get_ref throws on a value of another type, so this test has to come first.
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > max_length) return false;
    // Explicit ASCII ranges keep the result independent of the locale, which std::isalnum would
    // not.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

std::optional<std::string> safe_error(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (auto word : failure_classes)
        if (text == word) return std::string(word);
    return std::string("unknown");
}

std::optional<json> sanitize_trace(const json& probe) {
    if (!probe.is_object()) return std::nullopt;
    json record = json::object();
    const json& ok = member(probe, "ok");
    record["ok"] = ok.is_boolean() ? ok.get<bool>() : false;
    // 75,000 is stored as 60,000. The template argument is spelled out because the literal is an
    // int and std::min cannot deduce one type from two.
    record["elapsedMs"] = std::min<std::uint64_t>(unsigned_number(member(probe, "elapsedMs")).value_or(0), 60'000);
    if (auto status = unsigned_number(member(probe, "httpStatus")); status && *status <= 999)
        record["httpStatus"] = *status;
    // A tag over the limit is dropped whole, not cut: "ABCDE" leaves "loc" out.
    if (is_tag(member(probe, "loc"), 4)) record["loc"] = member(probe, "loc");
    if (is_tag(member(probe, "colo"), 6)) record["colo"] = member(probe, "colo");
    if (auto error = safe_error(member(probe, "error"))) record["error"] = *error;
    return record;
}

}  // namespace pindle::egress
