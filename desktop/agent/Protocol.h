#pragma once
// The messages of the agent control socket, shared by the app's endpoint and
// the command-line tool: the request envelope, the command, the reply with
// its failure and fixed advice sentences, the public view of the host state,
// and the two predicates the controller asks of that view.
//
// Decoding is strict (StrictJson): a request is an object of exactly
// "version", "id", "waitSeconds" and "command"; a command is an object tagged
// by "operation" that takes only its own members (or the positional array
// form), with no member repeated, no required member missing and no value of
// another JSON type. Every decoder answers an empty optional and keeps no
// detail of why, because none of it may reach a peer. Semantic checks
// (version 3, UUIDs, 1 to 120 seconds) are the controller's.
//
// Writing: a reply always carries its six members in declared order,
// "operationId" and "error" null when empty; a request and its command are
// written in the tool's member order, compact. The public state is a plain
// nlohmann::json object, so its keys ascend.
//
// Plain values: copyable, thread-compatible; nothing here blocks or throws
// except on allocation failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrow_agent::protocol {

inline constexpr std::uint32_t protocol_version = 3;

// The thirteen commands in their declared order.
enum class Operation {
    routing,
    protection,
    sites,
    apps,
    status,
    connect,
    disconnect,
    operation,
    filteringStatus,
    filteringSet,
    bypassList,
    bypassAdd,
    bypassRemove,
};

std::string_view toString(Operation operation);
std::optional<Operation> operationFromString(std::string_view name);

enum class CommandKind { change, read, query, retired };
CommandKind kind_of(Operation operation);

// A command: the variant and the fields it owns. Fields a variant does not
// have stay empty, so two commands are equal exactly when they are the same
// variant with equal fields (an absent optional field equals only another
// absent one).
struct Command {
    Operation operation = Operation::status;
    std::optional<bool> enabled;
    std::optional<std::string> action;
    std::optional<std::string> url;
    std::optional<std::string> path;
    std::optional<std::string> id;
    std::optional<std::string> pattern;

    friend bool operator==(const Command&, const Command&) = default;
    CommandKind kind() const { return kind_of(operation); }

    // The object form, or the array form [name, fields in declared order].
    static std::optional<Command> fromJson(const nlohmann::json& value);
    // The object form: "operation" first, then the variant's fields in
    // declared order, an absent optional field written as null.
    nlohmann::ordered_json toJson() const;
};

struct Request {
    std::uint32_t version = protocol_version;
    std::string id;
    std::uint64_t wait_seconds = 0;
    Command command;

    static std::optional<Request> fromJson(const nlohmann::json& value);
    nlohmann::ordered_json toJson() const;
    // Compact UTF-8, as it goes into a frame.
    std::string toText() const;
};

// A frame body decoded with the strict reader.
std::optional<Request> decode_request(std::string_view body);

// A UUID in any of the usual text forms: 36-character hyphenated, 32 hex
// digits, the hyphenated form in braces, or "urn:uuid:" and the hyphenated
// form; hex digits of either case, any version.
bool is_uuid(std::string_view text);

// The advice sentence of an error code, matched byte for byte; the general
// sentence for every code not listed.
std::string_view next_action(std::string_view code);

struct Failure {
    std::string code;
    std::string next_action;
    friend bool operator==(const Failure&, const Failure&) = default;
};

struct Reply {
    std::uint32_t schema_version = protocol_version;
    bool ok = false;
    std::optional<std::string> operation_id;
    std::string outcome;
    nlohmann::json state;
    std::optional<Failure> error;

    friend bool operator==(const Reply&, const Reply&) = default;

    static Reply failure(std::string_view code, nlohmann::json state);
    static Reply success(std::string_view outcome, nlohmann::json state);
    static Reply with_id(Reply reply, std::string_view id);

    nlohmann::ordered_json toJson() const;
    // Compact UTF-8 with the six members in order; invalid UTF-8 in the
    // state is replaced rather than thrown.
    std::string toText() const;
};

// A reply as the tool accepts it: the strict reader, then "schemaVersion"
// (unsigned 32-bit integer), "ok", "outcome" and "state" required,
// "operationId" (string or null) and "error" (null or {"code","nextAction"},
// both strings) optional, unknown members skipped.
std::optional<Reply> decode_reply(std::string_view body);

// The allow-listed members of a host state, copied unchanged, plus
// "appRunning" true. Any JSON value is accepted; a non-object gives
// {"appRunning": true}.
nlohmann::json public_state(nlohmann::json host_state);

}  // namespace kestrow_agent::protocol

namespace kestrow_agent::controller {

// The pending reply of an operation that is still running.
protocol::Reply pending(std::string_view id);

// Whether the helper reports this device's tunnel up: network.connected and
// network.available true, and the state's text deviceID equal to the
// network's deviceID.
bool connected(const nlohmann::json& state);

}  // namespace kestrow_agent::controller
