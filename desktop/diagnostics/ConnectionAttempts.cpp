/*
 * Turns the helper's JSON-lines log into a document of connection attempts. summarize groups
 * records by operationID, sorts each group by time, keeps the groups that hold an attempt marker
 * and walks them from newest to oldest to choose which to report. attempt_object builds the entry
 * for one group, with backend_attempt for each numbered backend and observation for the last
 * boundary seen. The helpers work on pointers into the group's records, so everything must be
 * derived before those records move into "events".
 */
#include "desktop/diagnostics/ConnectionAttempts.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/diagnostics/Bundle.h"
#include "desktop/diagnostics/JsonFields.h"

namespace pindle::attempts {
namespace {

using nlohmann::json;

constexpr std::string_view note =
    "Observation boundaries are not root causes. Missing events are not proof that traffic was blocked. UDP send "
    "success means accepted by the OS. Handshake response observed is not handshake completion. Each retained event "
    "group is kept whole; hasStart/hasTerminal describe coverage.";
constexpr std::string_view scope =
    "up to five latest failed attempts, latest connected attempt and latest unfinished attempt present in helper logs";

bool text_is(const json& record, const char* key, std::string_view value) {
    const json& found = member(record, key);
    return found.is_string() && found.get_ref<const std::string&>() == value;
}

// The pointer refers to text inside the record and is good only while that record stays in place
// and unchanged.
const std::string* text_member(const json& record, const char* key) {
    const json& found = member(record, key);
    return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

// An integer written without fraction or exponent, 0 to 2^64 - 1.
std::optional<std::uint64_t> non_negative(const json& value) {
    // The JSON library parses 7 as unsigned and -7 as signed, while a value set from a signed
    // variable can be signed and still positive, so both forms are tested. 7.0 and 7e0 are
    // floating point and give no value.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// An integer written without fraction or exponent in the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const json& value) {
    // The unsigned form has to be tested first, because is_number_integer is true for it too. A
    // value of 2^63 would turn negative in the conversion, so it gives no value instead.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// A missing or unusable time counts as 0, which puts the record at the front of its group.
std::uint64_t time_of(const json& record) { return non_negative(member(record, "timestampMs")).value_or(0); }

std::optional<std::int64_t> os_code(const json& record) { return signed_integer(member(record, "osCode")); }
// A missing code, one that is not an integer and 0 all count as no error.
bool has_os_error(const json& record) {
    auto code = os_code(record);
    return code && *code != 0;
}
bool stage_is(const json& record, std::string_view stage) { return text_is(record, "stage", stage); }
bool stage_without_os_error(const json& record, std::string_view stage) {
    return stage_is(record, stage) && !has_os_error(record);
}

// Needs a text stage, and then either the outcome "failed" or any text in code. A nativeStage
// record with outcome "ok" and a code is therefore still a failure.
bool is_native_failure(const json& record) {
    if (!text_is(record, "event", "nativeStage") || !text_member(record, "stage")) return false;
    return text_is(record, "outcome", "failed") || member(record, "code").is_string();
}

// A tunnelDiagnostic record counts only if its stage begins with "wg" and its code is not 0: stage
// "wgSend" with osCode 5 is a failure, with osCode 0 it is not.
bool is_failure_record(const json& record) {
    const std::string* stage = text_member(record, "stage");
    if (!stage) return false;
    if (is_native_failure(record)) return true;
    return text_is(record, "event", "tunnelDiagnostic") && stage->starts_with("wg") && has_os_error(record);
}

// Expects a record that passed is_failure_record, because the stage is dereferenced without a
// test. osCodeSource tells which member the code came from, and both stay null when none applies.
json failure_object(const json& record) {
    json failure = json::object();
    failure["stage"] = *text_member(record, "stage");
    failure["osCode"] = nullptr;
    failure["osCodeSource"] = nullptr;
    // -1 is the "no code" sentinel of the other platform's writer.
    if (auto code = os_code(record); code && *code != 0 && *code != -1) {
        failure["osCode"] = *code;
        failure["osCodeSource"] = "osCode";
    } else if (is_native_failure(record) && text_member(record, "stage")->starts_with("nt") &&
               !record.contains("osCode")) {
        // Applies to "nt" stages with no osCode member at all. A value of 5 becomes osCode 5 with
        // source "legacyValue"; an osCode of 0 that is present rules this out, and the code stays
        // null.
        if (auto value = signed_integer(member(record, "value")); value && *value > 0) {
            failure["osCode"] = *value;
            failure["osCodeSource"] = "legacyValue";
        }
    }
    failure["timestampMs"] = member(record, "timestampMs");
    return failure;
}

// The records come sorted by time, so the first match is the earliest failure; null means there
// was none.
json first_failure(const std::vector<const json*>& records) {
    for (const json* record : records)
        if (is_failure_record(*record)) return failure_object(*record);
    return nullptr;
}

json copy_or_null(const json& record, const char* key) {
    auto found = record.find(key);
    return found == record.end() ? json(nullptr) : *found;
}

// Expects at least one record, sorted by time, since front is read without a test. The caller
// creates a backend's list by adding a record to it, so no list is empty.
json backend_attempt(std::uint64_t number, const std::vector<const json*>& records) {
    json out = json::object();
    out["attempt"] = number;
    out["outcome"] = nullptr;
    out["error"] = nullptr;
    // Searched from the end, so the last result counts: a backend that failed and later connected
    // is reported as connected.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const json& record = **it;
        if (text_is(record, "event", "backendAttempt") &&
            (text_is(record, "phase", "failed") || text_is(record, "phase", "connected"))) {
            // Indexing a const object needs an existing key; the test above has just proved that
            // "phase" is there.
            out["outcome"] = record["phase"];
            out["error"] = copy_or_null(record, "code");
            break;
        }
    }
    out["backend"] = copy_or_null(*records.front(), "backend");
    out["interfaceIndex"] = nullptr;
    for (const json* record : records) {
        if (auto index = non_negative(member(*record, "interfaceIndex"))) {
            out["interfaceIndex"] = *index;
            break;
        }
    }
    out["firstFailure"] = first_failure(records);
    // Decides whether the clean-close question applies at all. A backend that did not get as far
    // as routing or the core gets null, and attempt_object leaves null out of its verdict.
    bool reached = std::any_of(records.begin(), records.end(), [](const json* record) {
        return text_is(*record, "event", "routingStarted") || stage_is(*record, "coreEntry") ||
               stage_is(*record, "coreReady");
    });
    if (reached)
        out["coreTraceClosedCleanly"] = std::any_of(records.begin(), records.end(), [](const json* record) {
            return stage_is(*record, "coreEvidenceComplete");
        });
    else
        out["coreTraceClosedCleanly"] = nullptr;
    out["lastStage"] = nullptr;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        // Stages that begin with "coreEvidence" are passed over. If coreProbeReceived is followed
        // by coreEvidenceComplete, the last stage is coreProbeReceived.
        if (const std::string* stage = text_member(**it, "stage"); stage && !stage->starts_with("coreEvidence")) {
            out["lastStage"] = *stage;
            break;
        }
    }
    return out;
}

// The tests run in a fixed order and the first match wins, so moving one changes results. An
// attempt with osCode 5 at wgSend and a later wgHandshakeComplete reads
// "wireguardOsErrorObserved". A handshake that was sent and answered but not completed falls
// through to the probe tests.
std::string_view observation(std::string_view outcome, const std::vector<const json*>& records) {
    auto any = [&](auto test) {
        return std::any_of(records.begin(), records.end(), [&](const json* r) { return test(*r); });
    };
    if (outcome == "connected") return "readinessSucceeded";
    if (any([](const json& r) { return (stage_is(r, "wgBind") || stage_is(r, "wgSend")) && has_os_error(r); }))
        return "wireguardOsErrorObserved";
    if (any([](const json& r) { return stage_without_os_error(r, "wgHandshakeComplete"); }))
        return "handshakeCompleted";
    if (any([](const json& r) { return stage_without_os_error(r, "wgHandshakeSend"); }) &&
        !any([](const json& r) { return stage_without_os_error(r, "wgHandshakeResponse"); }))
        return "handshakeResponseNotObserved";
    if (any([](const json& r) { return stage_without_os_error(r, "coreProbeReceived"); })) return "probeReachedCore";
    if (any([](const json& r) { return stage_without_os_error(r, "probeSend"); })) return "probeNotObservedByCore";
    return "insufficientEvidence";
}

// Points into the nodes of the map in summarize. A std::map does not move its nodes, so the groups
// can be sorted by swapping these two pointers while the records stay put.
struct Group {
    const std::string* key;
    std::vector<json>* records;
};

// Uses up the group: its records are moved into the result at the end. The group must not be
// empty, and terminal must not point into it, since those records are given away.
json attempt_object(const Group& group, const json* terminal, std::string_view outcome, bool source_limited) {
    std::vector<const json*> records;
    records.reserve(group.records->size());
    for (const json& record : *group.records) records.push_back(&record);

    // Numbers outside 1 to 8 belong to no backend, but their records still appear in "events". The
    // map is ordered, so backends come out by ascending number.
    std::map<std::uint64_t, std::vector<const json*>> backends;
    for (const json* record : records) {
        auto number = non_negative(member(*record, "backendAttempt"));
        if (number && *number >= 1 && *number <= 8) backends[*number].push_back(record);
    }
    json backend_objects = json::array();
    for (const auto& [number, members] : backends) backend_objects.push_back(backend_attempt(number, members));

    bool clean = false;
    // Null values are skipped: true and null give true, true and false give false, and nulls alone
    // give false. Without any numbered backend, the attempt's own records are searched instead.
    if (!backend_objects.empty()) {
        bool any_boolean = false, all_true = true;
        for (const json& backend : backend_objects) {
            const json& value = backend["coreTraceClosedCleanly"];
            if (!value.is_boolean()) continue;
            any_boolean = true;
            all_true = all_true && value.get<bool>();
        }
        clean = any_boolean && all_true;
    } else {
        clean = std::any_of(records.begin(), records.end(),
                            [](const json* r) { return stage_without_os_error(*r, "coreEvidenceComplete"); });
    }

    // Stays null unless the attempt connected; then the highest-numbered connected backend
    // supplies the name. This has to be read before backend_objects is moved into the result
    // below.
    json selected = nullptr;
    if (outcome == "connected")
        for (auto it = backend_objects.rbegin(); it != backend_objects.rend(); ++it)
            if ((*it)["outcome"] == "connected") {
                selected = (*it)["backend"];
                break;
            }

    json out = json::object();
    out["backendAttempts"] = std::move(backend_objects);
    out["coreTraceClosedCleanly"] = clean;
    out["error"] = terminal ? copy_or_null(*terminal, "code") : json(nullptr);
    out["firstFailure"] = first_failure(records);
    out["firstTimestampMs"] = copy_or_null(*records.front(), "timestampMs");
    out["hasStart"] = std::any_of(records.begin(), records.end(), [](const json* r) {
        return text_is(*r, "event", "stateChanged") && text_is(*r, "phase", "connecting");
    });
    out["hasTerminal"] = terminal != nullptr;
    out["lastTimestampMs"] = copy_or_null(*records.back(), "timestampMs");
    out["observation"] = observation(outcome, records);
    out["operationID"] = *group.key;
    out["outcome"] = outcome;
    out["selectedBackend"] = std::move(selected);
    out["sourceLimited"] = source_limited;
    out["traceLimited"] = std::any_of(records.begin(), records.end(), [](const json* r) {
        return text_is(*r, "event", "logsDropped") || stage_is(*r, "coreEvidenceDropped");
    });
    // "events" last: it is by far the largest member, and moving it in saves a copy.
    out["events"] = std::move(*group.records);
    return out;
}

}  // namespace

bool is_attempt(const std::vector<json>& records) {
    return std::any_of(records.begin(), records.end(), [](const json& record) { return is_attempt_marker(record); });
}

json summarize(std::string_view text, bool source_limited) {
    std::map<std::string, std::vector<json>> groups;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto record = json::parse(line, nullptr, false);
        // A line that does not parse gives a discarded value, which is not an object either, so
        // this one test covers broken lines and bare values alike.
        if (!record.is_object()) continue;
        // Looked at before the operationID, so a dropped-logs record without one still marks the
        // source as limited. The flag is final once this loop ends, and every attempt gets the
        // same value.
        if (text_is(record, "event", "logsDropped")) source_limited = true;
        if (const std::string* id = text_member(record, "operationID")) groups[*id].push_back(std::move(record));
    }

    std::vector<Group> kept;
    for (auto& [key, records] : groups) {
        // Later steps read the front as the start and the back as the end, so the order must come
        // from the timestamps and not from the log. Records with equal times keep their log order.
        std::stable_sort(records.begin(), records.end(),
                         [](const json& a, const json& b) { return time_of(a) < time_of(b); });
        if (is_attempt(records)) kept.push_back(Group{&key, &records});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Group& a, const Group& b) {
        return time_of(a.records->front()) < time_of(b.records->front());
    });

    bool connected_taken = false, unfinished_taken = false;
    int failed = 0;
    std::uint64_t omitted = 0;
    std::size_t size_total = 0;
    json result = json::array();
    // Newest first, so that the places for each outcome and the size budget go to the latest
    // attempts.
    for (auto group = kept.rbegin(); group != kept.rend(); ++group) {
        const json* terminal = nullptr;
        // The last failed or connected state decides the outcome. An attempt that connected and
        // failed afterwards is reported as failed.
        for (auto it = group->records->rbegin(); it != group->records->rend(); ++it) {
            if (text_is(*it, "event", "stateChanged") &&
                (text_is(*it, "phase", "failed") || text_is(*it, "phase", "connected"))) {
                terminal = &*it;
                break;
            }
        }
        std::string outcome = terminal ? (*terminal)["phase"].get<std::string>() : "unfinished";
        bool omit = false;
        if (outcome == "connected") {
            omit = connected_taken;
            connected_taken = true;
        } else if (outcome == "failed") {
            // Counts before it compares: the fifth failure gives 5 and is kept, the sixth gives 6
            // and is omitted. With one connected and one unfinished attempt, at most seven remain.
            omit = ++failed >= 6;
        } else {
            omit = unfinished_taken;
            unfinished_taken = true;
        }
        if (omit) {
            ++omitted;
            continue;
        }
        // The terminal record is copied before the records move into "events".
        json terminal_copy = terminal ? *terminal : json();
        json attempt = attempt_object(*group, terminal ? &terminal_copy : nullptr, outcome, source_limited);
        // Measured as compact JSON with invalid UTF-8 replaced, because the default dump would
        // throw on such text.
        std::size_t size = attempt.dump(-1, ' ', false, json::error_handler_t::replace).size();
        // An attempt over the cap is skipped, and an older, smaller one may still fit. It has
        // already used its place by outcome, so if the latest connected attempt is too big, no
        // older connected one takes over.
        if (size_total + size > attempts_size_cap) {
            ++omitted;
            continue;
        }
        size_total += size;
        result.push_back(std::move(attempt));
    }
    // Selection ran from newest to oldest; the document lists attempts oldest first.
    std::reverse(result.begin(), result.end());

    json document = json::object();
    document["attempts"] = std::move(result);
    document["note"] = note;
    document["omittedAttempts"] = omitted;
    document["schemaVersion"] = 1;
    document["scope"] = scope;
    document["sourceLimited"] = source_limited;
    return document;
}

}  // namespace pindle::attempts
