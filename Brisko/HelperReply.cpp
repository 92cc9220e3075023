/*
 * Turns the helper's reply into JSON and back. There are two ways out, toJson() for a tree and
 * encode() for text written directly, and they must list the same members in the same order;
 * decode() parses text and leaves the members to fromJson(). An empty optional leaves its key out
 * instead of writing null. A new member therefore has to be added to the constructor, both writers
 * and the reader together.
 */
#include "Brisko/HelperReply.h"

#include <array>
#include <utility>

#include "Brisko/HelperCommand.h"
#include "Brisko/ModelJson.h"
#include "api/runtime/Coding.h"

// Gives each phase its name in the JSON, for api::rawValue and api::fromRawValue below. It has to
// stand before their first use with Phase, since a specialization cannot follow an implicit
// instantiation.
template <>
struct api::EnumTable<Brisko::HelperReply::Phase> {
    using enum Brisko::HelperReply::Phase;
    // The count is written by hand. A row too many does not compile, but a count too high would
    // silently add a row with an empty name.
    static constexpr std::array<std::pair<Brisko::HelperReply::Phase, std::string_view>, 4> cases{{
        {idle, "idle"},
        {connecting, "connecting"},
        {connected, "connected"},
        {failed, "failed"},
    }};
};

namespace Brisko {
namespace {

using Phase = HelperReply::Phase;

// For types read through nlohmann's own conversion. A missing key and an explicit null both give
// nullopt; a value of the wrong form is not treated as missing, and what its conversion throws
// reaches the caller.
template <class T>
std::optional<T> optionalThroughFromJson(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// A nested document's own JSON, whose members come in key order, as an
// ordered tree: copied node by node, never written out and read back.
nlohmann::ordered_json ordered(const nlohmann::json& plain) {
    if (plain.is_object()) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        // ordered_json keeps the order of insertion, so the copy stays in the key order in which
        // the plain object is walked: {"b":1,"a":2} comes out as a, then b.
        for (const auto& [key, value] : plain.items()) object[key] = ordered(value);
        return object;
    }
    if (plain.is_array()) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& value : plain) array.push_back(ordered(value));
        return array;
    }
    // Signed and unsigned integers stay apart so that large values survive: 18446744073709551615
    // read as a signed 64-bit number would become -1.
    switch (plain.type()) {
        case nlohmann::json::value_t::string:
            return plain.get_ref<const std::string&>();
        case nlohmann::json::value_t::boolean:
            return plain.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return plain.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned:
            return plain.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float:
            return plain.get<double>();
        // Null ends here, and so would the kinds that JSON text cannot express, such as binary.
        default:
            return nullptr;
    }
}

// Used by toJson() only. encode() dumps the plain document directly, which gives the same text
// because both forms are in key order.
template <class T>
nlohmann::ordered_json throughToJson(const T& value) {
    return ordered(nlohmann::json(value));
}

// The reply's text, member by member in table order; each nested document is
// written once, straight from its own JSON.
class ReplyWriter {
public:
    // dump() writes compact text and escapes strings. By default it throws on a string that is not
    // valid UTF-8, so an error text with such bytes makes encode() throw.
    template <class J>
    void member(std::string_view key, const J& value) {
        open(key);
        out_ += value.dump();
    }
    // A member whose text its value writes itself.
    template <class Value>
    void appended(std::string_view key, const Value& value) {
        open(key);
        value.appendJson(out_);
    }
    // Writes the literal itself, which spares building a JSON value for a bool.
    void flag(std::string_view key, bool value) {
        open(key);
        out_ += value ? "true" : "false";
    }
    // Call it once, after the last member: it moves the text out of the writer. The "{}" case is
    // for a writer that received no member.
    std::string finish() {
        out_ += out_.empty() ? "{}" : "}";
        return std::move(out_);
    }

private:
    // The keys are the reply's own plain identifiers, which JSON writes as
    // they are.
    void open(std::string_view key) {
        // Empty text means that no member has been written, so the first key opens the object and
        // later ones follow a comma. Version 1 and phase idle give {"version":1,"phase":"idle"}
        // once finish() adds the brace.
        out_ += out_.empty() ? '{' : ',';
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string out_;
};

}  // namespace

std::string_view toString(HelperReply::Phase phase) { return api::rawValue(phase); }

// A name that is not in the table gives nullopt; fromJson() turns that into a decoding error.
std::optional<HelperReply::Phase> helperPhaseFromString(std::string_view text) {
    return api::fromRawValue<HelperReply::Phase>(text);
}

// A reply built here announces what this build supports, whatever the arguments. The two
// protection flags are stored as true or not at all, so a false argument leaves the key out of the
// JSON.
HelperReply::HelperReply(Phase phase_, std::optional<ProviderStatus> status_, std::optional<std::string> error_,
                         std::optional<UpdateProgress> update_, std::optional<DiagnosticSnapshot> diagnostics_,
                         std::optional<DiagnosticPage> diagnosticPage_, std::optional<SiteFinding> siteFinding_,
                         bool retryingProtection_, bool protectionReleasedAfterReboot_)
    : version(1),
      phase(phase_),
      status(std::move(status_)),
      error(std::move(error_)),
      update(std::move(update_)),
      routingPolicyVersion(HelperCommand::routingPolicyVersion),
      supportsSessionProtection(true),
      supportsVless(true),
      retryingProtection(retryingProtection_ ? std::optional<bool>(true) : std::nullopt),
      protectionReleasedAfterReboot(protectionReleasedAfterReboot_ ? std::optional<bool>(true) : std::nullopt),
      supportsDiagnosticTrace(true),
      diagnostics(std::move(diagnostics_)),
      diagnosticPage(std::move(diagnosticPage_)),
      siteFinding(std::move(siteFinding_)) {}

// The order of these statements is the order of the keys. The tree starts as null and becomes an
// object with the first assignment.
nlohmann::ordered_json HelperReply::toJson() const {
    nlohmann::ordered_json json;
    json["version"] = version;
    json["phase"] = std::string(toString(phase));
    if (status) json["status"] = status->toJson();
    if (error) json["error"] = *error;
    if (update) json["update"] = throughToJson(*update);
    if (routingPolicyVersion) json["routingPolicyVersion"] = *routingPolicyVersion;
    if (supportsSessionProtection) json["supportsSessionProtection"] = *supportsSessionProtection;
    if (supportsVless) json["supportsVless"] = *supportsVless;
    if (retryingProtection) json["retryingProtection"] = *retryingProtection;
    if (protectionReleasedAfterReboot) json["protectionReleasedAfterReboot"] = *protectionReleasedAfterReboot;
    if (supportsDiagnosticTrace) json["supportsDiagnosticTrace"] = *supportsDiagnosticTrace;
    if (diagnostics) json["diagnostics"] = throughToJson(*diagnostics);
    if (diagnosticPage) json["diagnosticPage"] = throughToJson(*diagnosticPage);
    if (siteFinding) json["siteFinding"] = siteFinding->toJson();
    return json;
}

// Gives the compact text of the tree that toJson() would build, without building that tree. The
// status writes its own text into the buffer; the other nested documents are dumped one at a time.
std::string HelperReply::encode() const {
    ReplyWriter w;
    w.member("version", nlohmann::json(version));
    w.member("phase", nlohmann::json(toString(phase)));
    if (status) w.appended("status", *status);
    if (error) w.member("error", nlohmann::json(*error));
    if (update) w.member("update", nlohmann::json(*update));
    if (routingPolicyVersion) w.member("routingPolicyVersion", nlohmann::json(*routingPolicyVersion));
    if (supportsSessionProtection) w.flag("supportsSessionProtection", *supportsSessionProtection);
    if (supportsVless) w.flag("supportsVless", *supportsVless);
    if (retryingProtection) w.flag("retryingProtection", *retryingProtection);
    if (protectionReleasedAfterReboot) w.flag("protectionReleasedAfterReboot", *protectionReleasedAfterReboot);
    if (supportsDiagnosticTrace) w.flag("supportsDiagnosticTrace", *supportsDiagnosticTrace);
    if (diagnostics) w.member("diagnostics", nlohmann::json(*diagnostics));
    if (diagnosticPage) w.member("diagnosticPage", nlohmann::json(*diagnosticPage));
    if (siteFinding) w.member("siteFinding", siteFinding->toJson());
    return w.finish();
}

// Accepts whatever number stands in version and keeps it, so judging it is up to the caller. An
// unknown phase is refused, with the key and the offending name in the error.
HelperReply HelperReply::fromJson(const nlohmann::json& json) {
    modeljson::ObjectReader reader(json);
    auto version = reader.required<std::int64_t>("version");
    auto phaseName = reader.required<std::string>("phase");
    auto phase = helperPhaseFromString(phaseName);
    if (!phase) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {"phase"},
                            "Cannot initialize Phase from invalid String value " + phaseName);
    }
    // The constructor fills in this build's own version and capabilities, so every one of them
    // must be overwritten below, with nullopt too. Otherwise a reply that lacks supportsVless
    // would seem to announce it.
    HelperReply reply(*phase);
    reply.version = version;
    reply.status = reader.optional<ProviderStatus>("status");
    reply.error = reader.optional<std::string>("error");
    reply.update = optionalThroughFromJson<UpdateProgress>(json, "update");
    reply.routingPolicyVersion = reader.optional<std::int64_t>("routingPolicyVersion");
    reply.supportsSessionProtection = reader.optional<bool>("supportsSessionProtection");
    reply.supportsVless = reader.optional<bool>("supportsVless");
    // An explicit false is kept as false here, although the constructor never produces one, and is
    // written out again as false.
    reply.retryingProtection = reader.optional<bool>("retryingProtection");
    reply.protectionReleasedAfterReboot = reader.optional<bool>("protectionReleasedAfterReboot");
    reply.supportsDiagnosticTrace = reader.optional<bool>("supportsDiagnosticTrace");
    reply.diagnostics = optionalThroughFromJson<DiagnosticSnapshot>(json, "diagnostics");
    reply.diagnosticPage = optionalThroughFromJson<DiagnosticPage>(json, "diagnosticPage");
    reply.siteFinding = reader.optional<SiteFinding>("siteFinding");
    return reply;
}

HelperReply HelperReply::decode(std::string_view body) {
    // Text that is not JSON is a decoding error like any other malformed
    // reply; the parser's message, which quotes the text, goes nowhere.
    auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    // With exceptions turned off, the parser reports bad text as a discarded value. Valid JSON of
    // the wrong shape passes this test and is left to fromJson().
    if (document.is_discarded())
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    return fromJson(document);
}

}  // namespace Brisko
