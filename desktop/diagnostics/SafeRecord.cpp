/*
 * Builds a new log record from fixed lists of what may appear in it. safe_record tests each known
 * member for type and value and writes what passes into a fresh object, so an unlisted member
 * never reaches the output. Schema version, event and timestamp are required and refuse the record
 * when they fail; any other member that fails is left out or becomes "unknown". A new event,
 * counter or component therefore has to be entered in the lists before it can appear.
 */
#include "desktop/diagnostics/SafeRecord.h"

#include <array>
#include <cstdint>
#include <limits>

#include "desktop/diagnostics/Uuid.h"

namespace pindle::logs {
namespace {

using nlohmann::json;

// The size must match the entries: one too many does not compile, while one too few leaves an
// empty view at the end, and an empty event name would then be found.
constexpr std::array<std::string_view, 36> events = {
    "backendAttempt",
    "tunnelDiagnostic",
    "apiResponse",
    "apiResponseFailure",
    "clockChanged",
    "dnsDisabled",
    "dnsEnabled",
    "environmentChanged",
    "exportFinished",
    "healthFailed",
    "healthRestored",
    "heartbeat",
    "ipcFinished",
    "logsDropped",
    "nativeStage",
    "networkCheck",
    "operationFinished",
    "operationStarted",
    "panic",
    "previousRunIncomplete",
    "processStarted",
    "processStopped",
    "readinessProbe",
    "recoveryStarted",
    "resourceSample",
    "routingConfiguration",
    "routingDiagnostic",
    "routingExited",
    "routingFallback",
    "routingForcedStop",
    "routingLaunch",
    "routingStarted",
    "routingStopped",
    "startupCheckpoint",
    "stateChanged",
    "uiEvent",
};

// The include supplies the entries, and the array takes its length from them.
constexpr std::string_view vocabulary[] = {
#include "desktop/diagnostics/ValueVocabulary.inc"
};

// These members keep their text only when it is in the vocabulary; other text becomes "unknown".
constexpr std::array<std::string_view, 6> vocabularyKeys = {"action", "phase", "code", "field", "stage", "outcome"};

constexpr std::array<std::string_view, 22> counters = {
    "value",
    "durationMs",
    "sequence",
    "elapsedMs",
    "osCode",
    "attempt",
    "backendAttempt",
    "interfaceIndex",
    "routeMetric",
    "interfaceMetric",
    "prefixLength",
    "mtu",
    "childProcessId",
    "uiResponseAgeMs",
    "mainResponseAgeMs",
    "settingsResponseAgeMs",
    "welcomeResponseAgeMs",
    "rssBytes",
    "peakRssBytes",
    "cpuTimeMs",
    "handleCount",
    "droppedRecords",
};

struct Identifier {
    std::string_view source;
    std::string_view output;
};
// Two spellings can share one output name. They are handled in this order, so when both hold a
// valid UUID the later entry overwrites the earlier.
constexpr std::array<Identifier, 7> identifiers = {{
    {"operationId", "operationID"},
    {"operationID", "operationID"},
    {"traceID", "traceID"},
    {"session", "session"},
    {"runID", "runID"},
    {"probeId", "probeID"},
    {"probeID", "probeID"},
}};

constexpr std::array<std::string_view, 6> components = {"shell", "client", "helper", "service", "updater", "installer"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto entry : list) {
        if (entry == value) return true;
    }
    return false;
}

// The result points into the object and holds only as long as that is alive and unchanged.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, std::string_view key) {
    auto* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An integer in the signed 64-bit range; a number with a fraction or an
// exponent is a float to the parser and never qualifies.
std::optional<std::int64_t> signed_integer(const json* value) {
    if (value == nullptr) return std::nullopt;
    // Tested first because is_number_integer is true for unsigned values as well.
    // 9,223,372,036,854,775,808, one above the signed maximum, is refused here rather than turning
    // negative.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> non_negative(const json* value) {
    auto number = signed_integer(value);
    if (!number || *number < 0) return std::nullopt;
    return number;
}

bool version_text(std::string_view text) {
    // "1.2.3-4" passes and "1.2.3-beta" does not, as letters are refused. An empty text passes.
    if (text.size() > 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-')) return false;
    }
    return true;
}

bool asset_name(std::string_view text) {
    // "index-a1B2.js" passes. Slashes, colons and blanks are refused below, so neither a path nor
    // a URL gets through.
    if (text.size() < 6 || text.size() > 79) return false;
    if (!text.starts_with("index-") || !text.ends_with(".js")) return false;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!(letter || digit || c == '.' || c == '-' || c == '_')) return false;
    }
    return true;
}

}  // namespace

bool is_event(std::string_view name) { return listed(events, name); }

bool in_vocabulary(std::string_view value) {
    for (auto entry : vocabulary) {
        if (entry == value) return true;
    }
    return false;
}

// Gives back the list's own text, not the argument, so the result outlives the caller's string.
std::string_view backend(std::string_view name) {
    constexpr std::array<std::string_view, 4> known = {"sing-box", "wireguard-nt", "vless-reality",
                                                       "wireguard-go-20210424"};
    for (auto entry : known) {
        if (entry == name) return entry;
    }
    return "unknown";
}

std::optional<json> safe_record(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const json& outer = value;
    const json* inner = member(value, "record");
    // A record may be wrapped in an outer object. Without such a wrapper both names refer to the
    // same object, and the fallbacks below simply look there twice.
    const json& record = inner != nullptr && inner->is_object() ? *inner : value;

    auto schema = signed_integer(member(record, "schemaVersion"));
    if (!schema || (*schema != 1 && *schema != 2)) return std::nullopt;
    auto* event = string_member(record, "event");
    if (event == nullptr || !is_event(*event)) return std::nullopt;
    auto timestamp = non_negative(member(record, "timestampMs"));
    if (!timestamp) return std::nullopt;

    json out = json::object();
    // Input of schema 1 is written out as 2 as well.
    out["schemaVersion"] = 2;
    out["timestampMs"] = *timestamp;
    out["event"] = *event;

    // A text that is not a known backend becomes "unknown"; a missing or non-text member stays
    // absent.
    if (auto* name = string_member(record, "backend")) out["backend"] = backend(*name);
    for (auto key : vocabularyKeys) {
        if (auto* text = string_member(record, key)) {
            out[std::string(key)] = in_vocabulary(*text) ? *text : std::string("unknown");
        }
    }
    for (auto key : counters) {
        // The record comes before its wrapper. A value of the wrong type, such as 1.5, counts as
        // missing and lets the wrapper's number in. Negative counters are kept.
        auto number = signed_integer(member(record, key));
        if (!number) number = signed_integer(member(outer, key));
        if (number) out[std::string(key)] = *number;
    }
    for (const auto& identifier : identifiers) {
        const std::string* candidate = string_member(record, identifier.source);
        // The wrapper is asked only when the record has no text here; a text that is no UUID drops
        // the identifier without a second try.
        if (candidate == nullptr) candidate = string_member(outer, identifier.source);
        if (candidate == nullptr) continue;
        if (auto uuid = parse_uuid(*candidate)) out[std::string(identifier.output)] = *uuid;
    }
    // The first non-negative integer wins; a negative or non-integer value is passed over for the
    // next source.
    for (const json* source : {member(outer, "processId"), member(outer, "processID"), member(record, "processID")}) {
        if (auto number = non_negative(source)) {
            out["processID"] = *number;
            break;
        }
    }
    // Here the wrapper comes before the record, the reverse of the counters. A wrapper text that
    // is not listed leaves the member out, even if the record has a good one; the version follows
    // the same rule.
    const std::string* component = string_member(outer, "component");
    if (component == nullptr) component = string_member(record, "component");
    if (component != nullptr && listed(components, *component)) out["component"] = *component;
    const std::string* version = string_member(outer, "version");
    if (version == nullptr) version = string_member(record, "version");
    if (version != nullptr && version_text(*version)) out["version"] = *version;
    if (auto* connected = member(record, "desiredConnected"); connected != nullptr && connected->is_boolean()) {
        out["desiredConnected"] = connected->get<bool>();
    }
    for (std::string_view key : {"line", "column"}) {
        auto number = signed_integer(member(record, key));
        // A number outside the range is left out, not clamped.
        if (number && *number >= 0 && *number <= 10'000'000) out[std::string(key)] = *number;
    }
    if (auto* asset = string_member(record, "asset"); asset != nullptr && asset_name(*asset)) out["asset"] = *asset;
    return out;
}

}  // namespace pindle::logs
