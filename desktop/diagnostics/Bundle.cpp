/*
 * Gathers source results and log text into a bundle's two stores: the bytes to archive go to
 * files, and a status object for each goes to collection. Collection runs the system sources
 * first, then stamps the bundle's time, then reads the logs against that time. The free functions
 * at the end classify entry names and single records without touching a bundle.
 */
#include "desktop/diagnostics/Bundle.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "desktop/diagnostics/Collector.h"
#include "desktop/diagnostics/LogDirectory.h"
#include "desktop/diagnostics/ReadDirectory.h"
#include "desktop/diagnostics/Sanitize.h"

namespace pindle {
namespace {

using nlohmann::json;

// 72 hours of 3,600,000 ms, and 168 hours below. add_logs reports the same spans in hours as
// literals, so change both together.
constexpr std::uint64_t log_window_ms = 259'200'000;
constexpr std::uint64_t incident_window_ms = 604'800'000;
constexpr std::size_t max_source_data = 2'097'152;

template <typename T>
T member_or(const json& input, const char* key, T fallback) {
    if (!input.is_object()) return fallback;
    auto it = input.find(key);
    if (it == input.end()) return fallback;
    // The branch is chosen at compile time, since the two reads return different types; every T
    // other than bool is read as a string.
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else {
        return it->is_string() ? it->get<std::string>() : fallback;
    }
}

}  // namespace

std::uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void Bundle::add_sources(std::vector<std::pair<std::string, json>> results) {
    for (auto& [name, result] : results) {
        json data = nullptr;
        if (result.is_object()) {
            if (auto it = result.find("data"); it != result.end()) {
                // The payload is moved out and its key erased, so collection keeps only the status
                // fields. Without the erase a moved-from "data" member would stay behind.
                data = std::move(*it);
                result.erase(it);
            }
        } else {
            result = json{{"status", "unavailable"}};
        }
        if (!data.is_null()) {
            // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw and lose the
            // remaining sources.
            std::string pretty = data.dump(2, ' ', false, json::error_handler_t::replace);
            // The limit counts the indented text, not the compact form. Exactly 2,097,152 bytes
            // are kept; one more drops the whole entry, since JSON cut short would no longer
            // parse.
            if (pretty.size() <= max_source_data) {
                files.emplace_back(name + ".json", std::move(pretty));
            } else {
                // Say so, or the export would read as complete without it.
                result["status"] = "truncated";
                result["reason"] = "outputLimit";
            }
        }
        collection[name] = std::move(result);
    }
}

void Bundle::add_logs(std::string_view name, const json& input) {
    std::string text = member_or<std::string>(input, "jsonl", "");
    bool available = member_or(input, "available", false);
    bool truncated = member_or(input, "truncated", false);
    bool legacy = member_or(input, "legacy", false);
    std::uint64_t window = name == "incidents" ? incident_window_ms : log_window_ms;
    // A log set read after the bundle's moment (the helper's pages, the
    // app's own logs) holds records written since: not from the future.
    auto sanitized = logs::sanitize(text, generated_at_ms, window, std::max(generated_at_ms, now_ms()));

    // The figures come from the sanitised text, so they describe what is archived rather than what
    // was read.
    std::size_t records = 0;
    std::optional<std::uint64_t> first, last;
    std::string_view rest = sanitized.text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // A last line without a line feed is still read, and then the rest is emptied so that the
        // loop ends.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // With exceptions off, a line that does not parse gives a discarded value, which is not an
        // object and is skipped.
        auto record = json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        auto it = record.find("timestampMs");
        // Records without an unsigned time are left out of the count and the range, though their
        // bytes remain in the text.
        if (it == record.end() || !it->is_number_unsigned()) continue;
        auto time = it->get<std::uint64_t>();
        ++records;
        // Lines need not be in time order: 300, 100, 200 give first 100 and last 300.
        first = first ? std::min(*first, time) : time;
        last = last ? std::max(*last, time) : time;
    }
    std::string key(name);
    collection[key] = json{
        {"bytes", sanitized.text.size()},
        {"firstTimestampMs", first ? json(*first) : json(nullptr)},
        {"lastTimestampMs", last ? json(*last) : json(nullptr)},
        {"legacy", legacy},
        {"records", records},
        {"requestedWindowHours", name == "incidents" ? 168 : 72},
        {"status", !available                           ? "unavailable"
                   : (truncated || sanitized.truncated) ? "truncated"
                                                        : "collected"},
    };
    if (available) {
        std::string entry = key + ".jsonl";
        // Removing the earlier entry makes a repeated call for one component replace its log,
        // rather than leave two archive entries with the same name.
        files.erase(std::remove_if(files.begin(), files.end(), [&](const auto& file) { return file.first == entry; }),
                    files.end());
        files.emplace_back(entry, std::move(sanitized.text));
    }
}

Bundle Bundle::collect() {
    Bundle bundle;
    bundle.add_sources(sources::collect());
    // Must be set before add_logs, which measures its window from this time.
    bundle.generated_at_ms = now_ms();
    if (auto folder = log_directory()) {
        bundle.add_logs("client", logs::read_directory(*folder, bundle.generated_at_ms));
        bundle.add_logs("startup", logs::read_directory(*folder / "runtime", bundle.generated_at_ms));
        bundle.add_logs("incidents", logs::read_directory(*folder / "runtime" / "incidents", bundle.generated_at_ms));
    }
    bundle.collection["helper"] = json{{"reason", "helper_not_collected"}, {"status", "unavailable"}};
    return bundle;
}

// Names match only in full, extension included, so an entry renamed elsewhere falls to rank 7
// until it is renamed here.
int entry_priority(std::string_view name) {
    if (name == "connection-attempts.json" || name == "egress-check.json") return 0;
    if (name == "startup.jsonl" || name == "incidents.jsonl") return 1;
    if (name == "status.json") return 2;
    if (name == "configuration-summary.json") return 3;
    if (name == "os-incidents.json") return 4;
    if (name == "helper.jsonl") return 5;
    if (name == "client.jsonl") return 6;
    return 7;
}

namespace attempts {

// Each field's type is checked before get_ref, which throws on a mismatch.
bool is_attempt_marker(const json& record) {
    if (!record.is_object()) return false;
    auto event = record.find("event");
    if (event == record.end() || !event->is_string()) return false;
    const auto& name = event->get_ref<const std::string&>();
    auto text_is = [&](const char* key, std::string_view value) {
        auto it = record.find(key);
        return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
    };
    // These events are also written for other phases; only "connecting" counts.
    if (name == "stateChanged" || name == "backendAttempt") return text_is("phase", "connecting");
    if (name == "tunnelDiagnostic") {
        auto stage = record.find("stage");
        // A diagnostic counts unless its stage starts with "coreEvidence", so a missing or
        // non-string stage makes it a marker.
        if (stage == record.end() || !stage->is_string()) return true;
        const auto& text = stage->get_ref<const std::string&>();
        return !(text.size() >= 12 && text.starts_with("coreEvidence"));
    }
    return name == "routingLaunch" || name == "routingStarted";
}

}  // namespace attempts
}  // namespace pindle
