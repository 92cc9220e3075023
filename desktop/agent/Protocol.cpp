/*
 * Translates between JSON bodies and the typed commands, requests and replies that agents exchange
 * with the app. Incoming text goes through the strict parser, then through a fromJson() or
 * decode_reply() that yields either a complete value or nothing. A table of operation names and
 * the per-operation rules from rulesOf() drive both decoding and encoding of commands, so the two
 * directions agree on names and field order. Replies are built by small factories that attach
 * advice for an error code, and public_state() filters the host's state before it goes into one.
 * The functions share only constant tables.
 */
#include "desktop/agent/Protocol.h"

#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include "Brisko/Brand.h"
#include "desktop/agent/StrictJson.h"

namespace kestrow_agent::protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Read in both directions, by toString() and operationFromString(). An operation without a row
// here cannot be decoded and would be written as "status".
constexpr std::array<std::pair<Operation, std::string_view>, 13> operationNames{{
    {Operation::routing, "routing"},
    {Operation::protection, "protection"},
    {Operation::sites, "sites"},
    {Operation::apps, "apps"},
    {Operation::status, "status"},
    {Operation::connect, "connect"},
    {Operation::disconnect, "disconnect"},
    {Operation::operation, "operation"},
    {Operation::filteringStatus, "filteringStatus"},
    {Operation::filteringSet, "filteringSet"},
    {Operation::bypassList, "bypassList"},
    {Operation::bypassAdd, "bypassAdd"},
    {Operation::bypassRemove, "bypassRemove"},
}};

// The fields a variant owns, in declared order.
enum class Field { enabled, action, url, path, id, pattern };
// The name is the JSON member, while the field selects which part of Command receives the value.
// "enabled" is the only boolean field, which is why take() can store a boolean without looking at
// the field.
struct FieldRule {
    Field field;
    std::string_view name;
    bool boolean;  // else a string
    bool required;
};
constexpr FieldRule enabledRequired{Field::enabled, "enabled", true, true};
constexpr FieldRule actionRequired{Field::action, "action", false, true};
constexpr FieldRule urlOptional{Field::url, "url", false, false};
constexpr FieldRule enabledOptional{Field::enabled, "enabled", true, false};
constexpr FieldRule pathRequired{Field::path, "path", false, true};
constexpr FieldRule idRequired{Field::id, "id", false, true};
constexpr FieldRule patternRequired{Field::pattern, "pattern", false, true};

// The order of the fields matters: it is the position of each value in a command's array form and
// the order of members in toJson(). Slots from count onwards are filler and must not be read.
struct Rules {
    std::array<FieldRule, 3> fields{};
    std::size_t count = 0;
};

// The default covers status, connect, disconnect, filteringStatus and bypassList, which take no
// fields, so anything beyond the tag is refused for them. Retired operations such as bypassAdd
// keep their rules and still decode; kind_of() is what tells them apart afterwards.
Rules rulesOf(Operation operation) {
    switch (operation) {
        case Operation::routing:
        case Operation::protection:
        case Operation::filteringSet:
            return {{enabledRequired}, 1};
        case Operation::sites:
            return {{actionRequired, urlOptional, enabledOptional}, 3};
        case Operation::apps:
            return {{actionRequired, pathRequired}, 2};
        case Operation::operation:
            return {{idRequired}, 1};
        case Operation::bypassAdd:
        case Operation::bypassRemove:
            return {{patternRequired}, 1};
        default:
            return {};
    }
}

// Stores one field's value; false for a value of another type. Null is
// absent for an optional field and refused for a required one.
bool take(Command& command, const FieldRule& rule, const json& value) {
    if (value.is_null()) return !rule.required;
    if (rule.boolean) {
        if (!value.is_boolean()) return false;
        command.enabled = value.get<bool>();
        return true;
    }
    if (!value.is_string()) return false;
    std::string text = value.get<std::string>();
    switch (rule.field) {
        case Field::action:
            command.action = std::move(text);
            break;
        case Field::url:
            command.url = std::move(text);
            break;
        case Field::path:
            command.path = std::move(text);
            break;
        case Field::id:
            command.id = std::move(text);
            break;
        case Field::pattern:
            command.pattern = std::move(text);
            break;
        // Both rules for this field are boolean and have returned above, so this answers only a
        // rule that declared it a string.
        case Field::enabled:
            return false;
    }
    return true;
}

// An unset field is written as null instead of being left out. take() reads that null back as
// absent for an optional field, but refuses it for a required one, so a command lacking a required
// value does not survive a round trip.
ordered_json fieldValue(const Command& command, Field field) {
    auto text = [](const std::optional<std::string>& value) -> ordered_json {
        return value ? ordered_json(*value) : ordered_json(nullptr);
    };
    switch (field) {
        case Field::enabled:
            return command.enabled ? ordered_json(*command.enabled) : ordered_json(nullptr);
        case Field::action:
            return text(command.action);
        case Field::url:
            return text(command.url);
        case Field::path:
            return text(command.path);
        case Field::id:
            return text(command.id);
        case Field::pattern:
            return text(command.pattern);
    }
    return nullptr;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Hyphens must stand at offsets 8, 13, 18 and 23 and nowhere else; the other 32 characters are hex
// digits of either case.
bool isHyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

// An unsigned integer of at most `maximum`; a float (3.0) or a negative
// number is refused.
std::optional<std::uint64_t> unsignedOf(const json& value, std::uint64_t maximum) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= maximum) return number;
        return std::nullopt;
    }
    // A json value built in code from a plain int is held as signed even when it is positive, so
    // that form is accepted too. The sign is tested before the cast because -1 would otherwise
    // turn into the largest 64-bit number.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        auto number = value.get<std::int64_t>();
        if (number >= 0 && std::uint64_t(number) <= maximum) return std::uint64_t(number);
    }
    return std::nullopt;
}

constexpr std::string_view defaultAdvice = Brisko::Brand::textInspectKestrowDoctorJsonAndKestrow;

// Sentences for next_action(), matched by exact code. The three codes for a change whose result is
// not yet known share one sentence, which sends the agent to query the operation before retrying.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> advice{{
    {"busy", "Inspect status and let the current operation finish."},
    {"state_changed", "Read status again; another UI or agent action changed the connection."},
    {"login_required", Brisko::Brand::textSignInFromKestrow},
    {"setup_required", Brisko::Brand::textCompleteSetupInKestrowAndApprove},
    {"skill_conflict",
     "An independently installed or modified skill already exists. Preserve it and manage it through its "
     "installer."},
    {"app_not_running", Brisko::Brand::textOpenKestrowOrRunKestrowConnect},
    {"update_required", Brisko::Brand::textUpdateKestrowFromSettingsBeforeConnecting},
    {"operation_pending", Brisko::Brand::textQueryKestrowOperationOperationidBeforeRetryingA},
    {"transport_timeout", Brisko::Brand::textQueryKestrowOperationOperationidBeforeRetryingA},
    {"transport_uncertain", Brisko::Brand::textQueryKestrowOperationOperationidBeforeRetryingA},
    {"operation_unknown",
     "The app restarted or the result expired. Inspect current state before issuing another change."},
    {"unsupported_command",
     "Legacy filtering and bypass commands were removed. Use routing on|off for the global split-routing switch "
     "and sites for saved exceptions."},
    {"splitRoutingDisabled",
     "Turn on split routing with routing on before checking or opening a site directly. Saved site choices are "
     "preserved."},
    {"incompatible_protocol", "Update the app and CLI together, then read capabilities again."},
    {"", defaultAdvice},
}};

// The allow-list for public_state(): a host member not named here does not reach an agent, so a
// new one must be added on purpose. The order has no effect on the output, because the resulting
// object sorts its keys.
constexpr std::array<std::string_view, 26> publicKeys{"phase",
                                                      "appVersion",
                                                      "platform",
                                                      "busy",
                                                      "error",
                                                      "access",
                                                      "setupComplete",
                                                      "helperInstalled",
                                                      "updateRequired",
                                                      "remoteUpdateRequired",
                                                      "desiredConnected",
                                                      "autoConnect",
                                                      "killSwitch",
                                                      "protectionActive",
                                                      "countryRouting",
                                                      "sites",
                                                      "hosts",
                                                      "sitePreferences",
                                                      "siteFinding",
                                                      "apps",
                                                      "appliedCountryRouting",
                                                      "countryRanges",
                                                      "routingPending",
                                                      "deviceID",
                                                      "connectedSince",
                                                      "network"};

}  // namespace

// The fallback is reached only by a value that has no row in the table.
std::string_view toString(Operation operation) {
    for (const auto& [value, name] : operationNames)
        if (value == operation) return name;
    return "status";
}

std::optional<Operation> operationFromString(std::string_view name) {
    for (const auto& [value, known] : operationNames)
        if (known == name) return value;
    return std::nullopt;
}

// An operation not listed here counts as a change, so a new read-only operation needs its own
// case.
CommandKind kind_of(Operation operation) {
    switch (operation) {
        case Operation::status:
            return CommandKind::read;
        case Operation::operation:
            return CommandKind::query;
        case Operation::filteringStatus:
        case Operation::filteringSet:
        case Operation::bypassList:
        case Operation::bypassAdd:
        case Operation::bypassRemove:
            return CommandKind::retired;
        default:
            return CommandKind::change;
    }
}

// Takes two shapes: {"operation":"routing","enabled":true} and ["routing",true] decode to the same
// command. Field contents are checked for type only; what an action, path or pattern says is left
// to the caller.
std::optional<Command> Command::fromJson(const json& value) {
    Command command;
    if (value.is_object()) {
        auto tag = value.find("operation");
        if (tag == value.end() || !tag->is_string()) return std::nullopt;
        auto operation = operationFromString(tag->get_ref<const std::string&>());
        if (!operation) return std::nullopt;
        command.operation = *operation;
        Rules rules = rulesOf(*operation);
        // Starts at 1 for the tag and grows with each field found, a null optional one included.
        // For sites with an action and a url it ends at 3; an additional "path" makes the object's
        // size 4, and the mismatch refuses the command.
        std::size_t known = 1;
        for (std::size_t i = 0; i < rules.count; ++i) {
            const FieldRule& rule = rules.fields[i];
            auto member = value.find(std::string(rule.name));
            if (member == value.end()) {
                if (rule.required) return std::nullopt;
                continue;
            }
            ++known;
            if (!take(command, rule, *member)) return std::nullopt;
        }
        // Any member beyond the tag and the variant's own fields.
        if (value.size() != known) return std::nullopt;
        return command;
    }
    if (value.is_array()) {
        if (value.empty() || !value[0].is_string()) return std::nullopt;
        auto operation = operationFromString(value[0].get_ref<const std::string&>());
        if (!operation) return std::nullopt;
        command.operation = *operation;
        Rules rules = rulesOf(*operation);
        // Positions cannot be skipped in the array form, so optional fields need an explicit null:
        // sites takes four elements even when only its action is set.
        if (value.size() != rules.count + 1) return std::nullopt;
        for (std::size_t i = 0; i < rules.count; ++i)
            if (!take(command, rules.fields[i], value[i + 1])) return std::nullopt;
        return command;
    }
    return std::nullopt;
}

// Writes the tag first and then each field the operation owns. Values set on the command that its
// operation does not own are left out.
ordered_json Command::toJson() const {
    ordered_json object;
    object["operation"] = std::string(toString(operation));
    Rules rules = rulesOf(operation);
    for (std::size_t i = 0; i < rules.count; ++i)
        object[std::string(rules.fields[i].name)] = fieldValue(*this, rules.fields[i].field);
    return object;
}

std::optional<Request> Request::fromJson(const json& value) {
    // A size of four together with the four lookups below rules out unknown members without
    // listing them.
    if (!value.is_object() || value.size() != 4) return std::nullopt;
    auto version = value.find("version");
    auto id = value.find("id");
    auto wait = value.find("waitSeconds");
    auto command = value.find("command");
    if (version == value.end() || id == value.end() || wait == value.end() || command == value.end())
        return std::nullopt;
    Request request;
    // Only the range is checked, so that the later cast to 32 bits loses nothing. Which version is
    // acceptable is not decided here: the number is stored for the caller to compare.
    auto versionNumber = unsignedOf(*version, std::numeric_limits<std::uint32_t>::max());
    auto waitNumber = unsignedOf(*wait, std::numeric_limits<std::uint64_t>::max());
    // Requiring an object here keeps the array form of a command out of requests, although
    // Command::fromJson() would accept it. The id may be any string; its form is the business of
    // is_uuid().
    if (!versionNumber || !waitNumber || !id->is_string() || !command->is_object()) return std::nullopt;
    auto decoded = Command::fromJson(*command);
    if (!decoded) return std::nullopt;
    request.version = std::uint32_t(*versionNumber);
    request.id = id->get<std::string>();
    request.wait_seconds = *waitNumber;
    request.command = std::move(*decoded);
    return request;
}

ordered_json Request::toJson() const {
    ordered_json object;
    object["version"] = version;
    object["id"] = id;
    object["waitSeconds"] = wait_seconds;
    object["command"] = command.toJson();
    return object;
}

// Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// default handler would throw.
std::string Request::toText() const { return toJson().dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Unparsable text and a well-formed document of the wrong shape both give nullopt, so the caller
// cannot tell them apart.
std::optional<Request> decode_request(std::string_view body) {
    auto document = strict_json::parse(body);
    if (!document) return std::nullopt;
    return Request::fromJson(*document);
}

// Accepts 32 plain digits, the 36-character hyphenated form, that form in braces (38) or after a
// lower-case "urn:uuid:" (45). It only tests: the text is not normalised, so two spellings of one
// id remain different strings.
bool is_uuid(std::string_view text) {
    if (text.size() == 32) {
        for (char c : text)
            if (!isHex(c)) return false;
        return true;
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return isHyphenated(text.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn)
        return isHyphenated(text.substr(urn.size()));
    return isHyphenated(text);
}

// A code without a row gets the default sentence, so a failure built from a new code still carries
// advice.
std::string_view next_action(std::string_view code) {
    for (const auto& [known, sentence] : advice)
        if (!known.empty() && known == code) return sentence;
    return defaultAdvice;
}

// The advice is looked up here, so callers pass only the code. The operation id stays unset until
// with_id() or the caller adds it.
Reply Reply::failure(std::string_view code, json state) {
    Reply reply;
    reply.ok = false;
    reply.outcome = "failed";
    reply.state = std::move(state);
    reply.error = Failure{std::string(code), std::string(next_action(code))};
    return reply;
}

Reply Reply::success(std::string_view outcome, json state) {
    Reply reply;
    reply.ok = true;
    reply.outcome = std::string(outcome);
    reply.state = std::move(state);
    return reply;
}

// Takes the reply by value and hands it back, so it can wrap a call to failure() or success()
// directly.
Reply Reply::with_id(Reply reply, std::string_view id) {
    reply.operation_id = std::string(id);
    return reply;
}

// All six members are written each time; a missing operation id or error appears as null, not as
// an absent member.
ordered_json Reply::toJson() const {
    ordered_json object;
    object["schemaVersion"] = schema_version;
    object["ok"] = ok;
    object["operationId"] = operation_id ? ordered_json(*operation_id) : ordered_json(nullptr);
    object["outcome"] = outcome;
    object["state"] = ordered_json(state);
    if (error) {
        ordered_json failure;
        failure["code"] = error->code;
        failure["nextAction"] = error->next_action;
        object["error"] = std::move(failure);
    } else {
        object["error"] = nullptr;
    }
    return object;
}

// Members and their order must match toJson(): a member added to one has to be added to the other
// at the same place, or the two texts differ.
std::string Reply::toText() const {
    // The bytes of toJson()'s dump, written member by member: the state is
    // dumped where it is instead of first being copied, value by value, into
    // an ordered document (a sorted object keeps its order either way).
    auto dump = [](const auto& value, std::string& into) {
        into += value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    std::string text = "{\"schemaVersion\":";
    text += std::to_string(schema_version);
    text += ok ? ",\"ok\":true,\"operationId\":" : ",\"ok\":false,\"operationId\":";
    if (operation_id) {
        // Going through json adds the quotes and escapes what is inside. Appending the string
        // directly would break the document as soon as it held a quote or a backslash.
        dump(json(*operation_id), text);
    } else {
        text += "null";
    }
    text += ",\"outcome\":";
    dump(json(outcome), text);
    text += ",\"state\":";
    dump(state, text);
    text += ",\"error\":";
    if (error) {
        text += "{\"code\":";
        dump(json(error->code), text);
        text += ",\"nextAction\":";
        dump(json(error->next_action), text);
        text += '}';
    } else {
        text += "null";
    }
    text += '}';
    return text;
}

// More lenient than Request::fromJson(): unknown members are ignored, and "operationId" and
// "error" may be absent or null. The other four are required, and the schema version is stored
// without being compared.
std::optional<Reply> decode_reply(std::string_view body) {
    auto document = strict_json::parse(body);
    if (!document || !document->is_object()) return std::nullopt;
    const json& object = *document;
    auto schema = object.find("schemaVersion");
    auto ok = object.find("ok");
    auto outcome = object.find("outcome");
    auto state = object.find("state");
    if (schema == object.end() || ok == object.end() || outcome == object.end() || state == object.end())
        return std::nullopt;
    auto schemaNumber = unsignedOf(*schema, std::numeric_limits<std::uint32_t>::max());
    if (!schemaNumber || !ok->is_boolean() || !outcome->is_string()) return std::nullopt;
    Reply reply;
    reply.schema_version = std::uint32_t(*schemaNumber);
    reply.ok = ok->get<bool>();
    reply.outcome = outcome->get<std::string>();
    // Any JSON type is accepted here, null included, which is what pending() sends.
    reply.state = *state;
    if (auto id = object.find("operationId"); id != object.end() && !id->is_null()) {
        if (!id->is_string()) return std::nullopt;
        reply.operation_id = id->get<std::string>();
    }
    if (auto error = object.find("error"); error != object.end() && !error->is_null()) {
        if (!error->is_object()) return std::nullopt;
        auto code = error->find("code");
        auto advice = error->find("nextAction");
        // An error that is present must be complete: without both strings the whole reply is
        // refused, not just its error.
        if (code == error->end() || advice == error->end() || !code->is_string() || !advice->is_string())
            return std::nullopt;
        reply.error = Failure{code->get<std::string>(), advice->get<std::string>()};
    }
    return reply;
}

// A host state that is not an object yields just the "appRunning" member. Listed members the host
// did not supply are left out, not set to null.
json public_state(json host_state) {
    json state = json::object();
    if (host_state.is_object()) {
        // The members are moved, not copied: the host's state is this call's own.
        for (std::string_view key : publicKeys) {
            auto member = host_state.find(key);
            // Moving leaves a null behind in host_state, which does no harm because each key is
            // listed once and so visited once.
            if (member != host_state.end()) state.emplace(key, std::move(*member));
        }
    }
    state["appRunning"] = true;
    return state;
}

}  // namespace kestrow_agent::protocol

namespace kestrow_agent::controller {

// Built from failure() to get the code and its advice, so ok stays false; only the outcome
// changes, from "failed" to "pending". The id lets the caller query the operation later.
protocol::Reply pending(std::string_view id) {
    auto reply = protocol::Reply::failure("operation_pending", nullptr);
    reply.outcome = "pending";
    reply.operation_id = std::string(id);
    return reply;
}

// True only when the network section reports both flags as real booleans and names the same device
// as the state around it. A section about another device therefore counts as not connected,
// whatever its flags say.
bool connected(const nlohmann::json& state) {
    if (!state.is_object()) return false;
    auto network = state.find("network");
    if (network == state.end() || !network->is_object()) return false;
    auto flag = [&](const char* key) {
        auto member = network->find(key);
        return member != network->end() && member->is_boolean() && member->get<bool>();
    };
    if (!flag("connected") || !flag("available")) return false;
    auto device = state.find("deviceID");
    if (device == state.end() || !device->is_string()) return false;
    auto networkDevice = network->find("deviceID");
    // The state's device is known to be a string by now, so a null id in the network section
    // compares unequal and gives false.
    return networkDevice != network->end() && *networkDevice == *device;
}

}  // namespace kestrow_agent::controller
