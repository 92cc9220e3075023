#pragma once
// The allow-list filter of diagnostic records. Before any log content leaves
// the machine, and before the run journal writes a line, each record is
// rebuilt from a fixed set of keys: strings survive only when they belong to
// fixed vocabularies, numbers only when they are integers in range, and
// identifiers only as UUIDs. Free text, paths, addresses and every key that
// is not listed never pass.
//
// Pure functions without state: thread-safe, never throw (a value that does
// not qualify is left out, a record that cannot be rebuilt is refused).
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pindle::logs {

// The rebuilt record (its keys in ascending byte order, schemaVersion 2), or
// nothing when the value is not an object with schemaVersion 1 or 2, a
// non-negative integer timestampMs and a listed event. An object whose member
// "record" is an object is an envelope: the record is that member, and the
// envelope supplies processID, component, version and fallbacks for the
// identifiers and counters.
std::optional<nlohmann::json> safe_record(const nlohmann::json& value);

// "sing-box", "wireguard-nt", "vless-reality" or "wireguard-go-20210424"
// when the name is exactly one of them, else "unknown".
std::string_view backend(std::string_view name);

// Membership in the event list (36 names) and in the value vocabulary of the
// keys action, phase, code, field, stage and outcome; exact byte equality.
bool is_event(std::string_view name);
bool in_vocabulary(std::string_view value);

}  // namespace pindle::logs
