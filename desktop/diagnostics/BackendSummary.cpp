/*
 * Builds the summary text by walking the last attempt from its outcome and backend to its events
 * and then its backend attempts, appending to one string. The small helpers check a JSON value's
 * type before reading it, so an odd value becomes a fallback word or no text. Nothing is kept
 * between calls.
 */
#include "desktop/diagnostics/BackendSummary.h"
#include "desktop/diagnostics/JsonFields.h"

#include <cstdint>
#include <string_view>

namespace pindle::attempts {
namespace {

using nlohmann::json;

// Comparing a JSON value with a string is false for other types, so numbers, null and unlisted
// names reach the last return without a type check.
std::string_view display_backend(const json& value) {
    if (value == "wireguard-go-20210424") return "wireguard-go 20210424 / Wintun 0.14";
    if (value == "sing-box") return "sing-box / SagerNet WireGuard";
    if (value == "wireguard-nt") return "WireGuardNT 1.1";
    return "not recorded";
}

std::string text_or(const json& value, std::string_view fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// "; OS code N" for an integer code in the signed 64-bit range.
std::string os_code_part(const json& failure) {
    const json& code = member(failure, "osCode");
    // The unsigned case goes first because is_number_integer is true for unsigned values too.
    // 9223372036854775808 would turn negative if read as signed, so it gives no text, while -5
    // gives "; OS code -5".
    if (code.is_number_unsigned()) {
        auto value = code.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return {};
        return "; OS code " + std::to_string(value);
    }
    if (code.is_number_integer()) return "; OS code " + std::to_string(code.get<std::int64_t>());
    return {};
}

// Guards the unchecked string reads of "stage" below, which would throw on another type.
bool has_stage(const json& failure) { return failure.is_object() && member(failure, "stage").is_string(); }

}  // namespace

std::string backend_summary(const json& document) {
    const json& attempts = member(document, "attempts");
    if (!attempts.is_array() || attempts.empty()) return {};
    const json& attempt = attempts.back();

    std::string text =
        "\nLatest connection outcome: " + text_or(member(attempt, "outcome"), "unknown") +
        "\nConnected WireGuard backend: " + std::string(display_backend(member(attempt, "selectedBackend"))) + "\n";

    const json& events = member(attempt, "events");
    if (events.is_array()) {
        std::string_view mode;
        // The last matching event wins: ipv6Ready followed by ipv6Degraded reports the degraded
        // mode. Without a match the mode stays empty and its line is left out.
        for (const auto& record : events) {
            const json& stage = member(record, "stage");
            if (stage == "ipv6Ready")
                mode = "dual-stack (verified)";
            else if (stage == "ipv6Fallback")
                mode = "IPv4-only fallback";
            else if (stage == "ipv6Degraded")
                mode = "dual-stack (mid-session IPv6 degraded)";
        }
        if (!mode.empty()) text += "IPv6 mode: " + std::string(mode) + "\n";
    }

    const json& backends = member(attempt, "backendAttempts");
    if (backends.is_array() && !backends.empty()) {
        for (const auto& entry : backends) {
            text += "  Attempt " + member(entry, "attempt").dump() + ": " +
                    std::string(display_backend(member(entry, "backend"))) + " \u2014 " +
                    text_or(member(entry, "outcome"), "unfinished");
            if (const json& error = member(entry, "error"); error.is_string())
                text += " (" + error.get<std::string>() + ")";
            text += "\n";
            if (const json& failure = member(entry, "firstFailure"); has_stage(failure))
                text += "    First observed failure: " + member(failure, "stage").get<std::string>() +
                        os_code_part(failure) + "\n";
        }
    } else if (const json& failure = member(attempt, "firstFailure"); has_stage(failure)) {
        // The attempt's own failure is told only when no backend attempts are listed.
        text += "First observed failure: " + member(failure, "stage").get<std::string>() + os_code_part(failure) + "\n";
    }
    return text;
}

}  // namespace pindle::attempts
