/*
 * Turns control-socket commands into JSON text and back, and decides which members each operation
 * may carry. Incoming text is parsed, its top-level keys are checked, the members are read, and
 * only then do the rules in validate() run, so reading alone accepts combinations that validation
 * refuses. Outgoing commands are built by the constructor and written by encode(), neither of
 * which validates. The same encoder also measures how much room a connect command leaves for its
 * routing policy, so a change to what is written changes that limit too.
 */
#include "Brisko/HelperCommand.h"

#include <array>
#include <limits>
#include <utility>

#include "Brisko/HelperControlError.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/JsonReader.h"
#include "Brisko/ModelJson.h"
#include "Brisko/SitePreferences.h"
#include "api/runtime/Coding.h"

// One table serves both directions, toString and helperOperationFromString. The strings are the
// protocol's own text for "operation", so renaming one changes what the other end must understand.
template <>
struct api::EnumTable<Brisko::HelperCommand::Operation> {
    using enum Brisko::HelperCommand::Operation;
    static constexpr std::array<std::pair<Brisko::HelperCommand::Operation, std::string_view>, 13> cases{{
        {siteCheck, "siteCheck"},
        {diagnostics, "diagnostics"},
        {diagnosticsPage, "diagnosticsPage"},
        {status, "status"},
        {connect, "connect"},
        {disconnect, "disconnect"},
        {disarmProtection, "disarmProtection"},
        {policy, "policy"},
        {prepareUpdate, "prepareUpdate"},
        {updateStatus, "updateStatus"},
        {installUpdate, "installUpdate"},
        {confirmUpdate, "confirmUpdate"},
        {helperFacts, "helperFacts"},
    }};
};

namespace Brisko {
namespace {

using Operation = HelperCommand::Operation;

// Checked against the top level only; nested documents are left to their own readers. A member
// added to toJson and fromJson must be added here as well, or decode refuses each command that
// carries it.
constexpr std::array<std::string_view, 11> allowedKeys{"version", "operation", "request",  "deviceID",
                                                       "policy",  "update",    "token",    "offset",
                                                       "traceID", "siteURL",   "readyOnly"};

constexpr std::size_t maximumSiteURL = 2048;
constexpr std::int64_t maximumPageOffset = 2'097'152;
constexpr std::size_t maximumUpdatePayload = 24'000;
constexpr std::size_t maximumUpdateSignature = 100;

// All shape rules report the same invalidMessage, so the error does not tell which rule failed.
void require(bool condition) {
    if (!condition) throw HelperControlException(HelperControlError::invalidMessage);
}

// Nested documents that decode through nlohmann's from_json report that
// library's error; it is passed on as the decoder's error, with no path.
template <class T>
std::optional<T> optionalThroughFromJson(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    // An absent key and an explicit null both count as no value; anything else must convert or the
    // conversion throws.
    if (it == json.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

}  // namespace

std::string_view toString(HelperCommand::Operation operation) { return api::rawValue(operation); }

std::optional<HelperCommand::Operation> helperOperationFromString(std::string_view text) {
    return api::fromRawValue<HelperCommand::Operation>(text);
}

// The version is derived from the operation, never passed in. Nothing is validated here, so a
// command with members its operation does not allow can exist until validate() is called.
HelperCommand::HelperCommand(Operation operation_, std::optional<TunnelStartRequest> request_,
                             std::optional<platform::UUID> deviceID_, std::optional<RoutingPolicy> policy_,
                             std::optional<SignedUpdate> update_, std::optional<platform::UUID> token_,
                             std::optional<std::int64_t> offset_, std::optional<std::string> siteURL_,
                             std::optional<bool> readyOnly_, std::optional<platform::UUID> traceID_)
    : version(requiredVersion(operation_)),
      operation(operation_),
      request(std::move(request_)),
      deviceID(deviceID_),
      policy(std::move(policy_)),
      update(std::move(update_)),
      traceID(traceID_),
      token(token_),
      offset(offset_),
      siteURL(std::move(siteURL_)),
      readyOnly(readyOnly_) {}

std::int64_t HelperCommand::requiredVersion(Operation operation) {
    return operation == Operation::connect || operation == Operation::policy ? routingPolicyVersion : 1;
}

void HelperCommand::validate() const { validate(std::chrono::system_clock::now()); }

void HelperCommand::validate(std::chrono::system_clock::time_point now) const {
    // This runs before the version check, so a status command with both a trace ID and a wrong
    // version reports invalidMessage, not the version error.
    if (traceID) {
        require(operation == Operation::connect || operation == Operation::disconnect ||
                operation == Operation::policy);
    }
    // The match is exact in both directions: connect with version 1 is refused, and so is status
    // with version 5.
    if (version != requiredVersion(operation))
        throw HelperControlException(HelperControlError::unsupportedRoutingPolicy);
    if (operation != Operation::prepareUpdate) require(!update);
    if (operation != Operation::diagnosticsPage) require(!token && !offset);

    if (operation == Operation::siteCheck) {
        // The length is tested before the text is normalised, so an overlong URL never reaches
        // that step. readyOnly is left unchecked because it is optional for this operation.
        require(siteURL && siteURL->size() <= maximumSiteURL);
        require(!request);
        require(!policy);
        require(deviceID.has_value());
        // Only whether the site normalises matters here; its error passes unchanged.
        (void)SitePreferences::normalize(*siteURL);
        return;
    }

    // siteCheck has returned by now, so for the remaining operations a site URL or a readyOnly
    // flag is refused even when the flag is false.
    require(!siteURL && !readyOnly);
    switch (operation) {
        case Operation::diagnosticsPage:
            require(!request);
            require(!deviceID);
            require(!policy);
            require(offset && *offset >= 0 && *offset <= maximumPageOffset);
            // Without a token only the start can be asked for: offset 0 passes and offset 4096 is
            // refused. With a token, each offset from 0 to 2,097,152 inclusive passes.
            if (!token) require(*offset == 0);
            break;
        case Operation::connect:
            require(request.has_value());
            require(!deviceID);
            require(!policy);
            // The only rule that uses the given time. Errors of the nested request pass through
            // unchanged.
            request->validate(now);
            break;
        case Operation::disconnect:
        case Operation::disarmProtection:
            require(deviceID.has_value());
            require(!request);
            require(!policy);
            break;
        case Operation::policy:
            require(policy.has_value());
            require(deviceID.has_value());
            require(!request);
            policy->validate();
            break;
        case Operation::prepareUpdate:
            require(update.has_value());
            require(!request);
            require(!deviceID);
            require(!policy);
            require(update->payload.size() <= maximumUpdatePayload);
            require(update->signature.size() <= maximumUpdateSignature);
            break;
        case Operation::diagnostics:
        case Operation::status:
        case Operation::updateStatus:
        case Operation::installUpdate:
        case Operation::confirmUpdate:
        case Operation::helperFacts:
            require(!request);
            require(!deviceID);
            require(!policy);
            break;
        // Not reached, since siteCheck returned earlier; it keeps the switch naming every
        // operation.
        case Operation::siteCheck:
            break;
    }
}

namespace {

// decode's checks, each policy rule run once.
HelperCommand decodeChecked(std::string_view body) {
    // Text that is not JSON is a decoding error like any other malformed
    // document; the parser's message, which quotes the text, goes nowhere.
    std::optional<nlohmann::json> read = readJson(body);
    if (!read) throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    const nlohmann::json& document = *read;
    // Must come before the loop, because items() also walks arrays, with indexes as keys.
    require(document.is_object());
    for (const auto& item : document.items()) {
        bool known = false;
        for (auto key : allowedKeys) known = known || item.key() == key;
        require(known);
    }
    // The lambda bounds the life of the deferral: it ends once reading is done or has thrown, and
    // before validate() below runs.
    HelperCommand command = [&] {
        // validate() below checks the policy; reading it need not as well.
        detail::DeferPolicyValidation deferred;
        return HelperCommand::fromJson(document);
    }();
    command.validate();
    return command;
}

}  // namespace

HelperCommand HelperCommand::decode(std::string_view body) { return decodeChecked(body); }

HelperCommand::Decoded HelperCommand::decodeValidated(std::string_view body) {
    Decoded decoded(decodeChecked(body));
    // The dereferences here and below rely on validate() having required a request for connect and
    // a policy for policy. Other operations leave both validated members empty.
    if (decoded.command.operation == Operation::connect)
        decoded.request = ValidatedStartRequest(*decoded.command.request);
    if (decoded.command.operation == Operation::policy) decoded.policy = ValidatedPolicy(*decoded.command.policy);
    return decoded;
}

// ordered_json keeps insertion order, so the order of these statements is the order on the wire.
// Absent members are omitted, not written as null.
nlohmann::ordered_json HelperCommand::toJson() const {
    nlohmann::ordered_json json;
    json["version"] = version;
    json["operation"] = std::string(toString(operation));
    if (request) json["request"] = request->toJson();
    if (deviceID) json["deviceID"] = deviceID->toString();
    if (policy) json["policy"] = policy->toJson();
    if (update) json["update"] = nlohmann::ordered_json{{"payload", update->payload}, {"signature", update->signature}};
    if (traceID) json["traceID"] = traceID->toString();
    if (token) json["token"] = token->toString();
    if (offset) json["offset"] = *offset;
    if (siteURL) json["siteURL"] = *siteURL;
    if (readyOnly) json["readyOnly"] = *readyOnly;
    return json;
}

// dump() throws nlohmann's exception when a string member is not valid UTF-8.
std::string HelperCommand::encode() const { return toJson().dump(); }

// Builds the largest connect command once, measures it without its policy, and returns what is
// left of a frame. If the command took 1,500 bytes with a policy of 60, the envelope would be
// 1,440 and the result maximumMessage less 1,440.
std::size_t HelperCommand::largestPolicyText() {
    static const std::size_t largest = [] {
        // Every member of a connect command at the longest text it may take;
        // the policy stays empty, and the difference is the policy's share.
        const std::string address = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
        // The minimum is the longest 64-bit integer in text: 20 characters with its sign, against
        // 19 for the maximum.
        const std::int64_t longestInteger = std::numeric_limits<std::int64_t>::min();
        const platform::UUID uuid = *platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
        TunnelStartRequest request;
        request.profile.deviceID = uuid;
        request.profile.revision = std::numeric_limits<std::uint64_t>::max();
        request.profile.serverPublicKey = std::string(44, 'k');
        // This mixed form takes 45 characters, while eight full hexadecimal groups take 39.
        request.profile.endpointAddress = address;
        request.profile.endpointPort = 65535;
        request.profile.ipv4Address = "255.255.255.255";
        request.profile.ipv6Address = address;
        request.profile.dnsServers = {address, address, address};
        request.profile.mtu = 65535;
        request.profile.leaseExpiresAt = longestInteger;
        request.privateKey = std::vector<std::uint8_t>(32, 0xff);
        // "false" is one character longer than "true".
        request.protection = false;
        request.handshakeSeed = longestInteger;
        request.policy = RoutingPolicy{false, {}, {}, {}};
        VlessProfile vless;
        vless.serverAddress = address;
        vless.serverPort = 65535;
        vless.serverName = std::string(253, 'n');
        vless.publicKey = std::string(44, 'k');
        vless.shortId = std::string(16, 'f');
        vless.uuid = uuid;
        vless.flow = std::string(VlessProfile::requiredFlow);
        vless.fingerprint = std::string(VlessProfile::requiredFingerprint);
        vless.leaseExpiresAt = longestInteger;
        request.vless = vless;
        request.protocolMode = ProtocolMode::wireguard;
        HelperCommand command(Operation::connect, request);
        // The trace ID is the only optional top-level member that connect accepts beside its
        // request. A new one must be filled in here too, or a policy of the permitted length could
        // overflow the frame.
        command.traceID = uuid;
        // Both texts are compact, so the policy takes as many bytes alone as inside the command,
        // and subtracting it leaves the envelope exactly.
        const std::size_t envelope = command.encode().size() - request.policy.toJson().dump().size();
        return HelperControlSocket::maximumMessage - envelope;
    }();
    return largest;
}

HelperCommand HelperCommand::fromJson(const nlohmann::json& json) {
    modeljson::ObjectReader reader(json);
    auto version = reader.required<std::int64_t>("version");
    auto operationName = reader.required<std::string>("operation");
    auto operation = helperOperationFromString(operationName);
    if (!operation) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {"operation"},
                            "Cannot initialize Operation from invalid String value " + operationName);
    }
    HelperCommand command(*operation);
    // Replaces the version the constructor derived with the one that was read. Without this,
    // validate() would compare the required version with itself and accept any sender's version.
    command.version = version;
    command.request = reader.optional<TunnelStartRequest>("request");
    command.deviceID = reader.optional<platform::UUID>("deviceID");
    command.policy = reader.optional<RoutingPolicy>("policy");
    command.update = optionalThroughFromJson<SignedUpdate>(json, "update");
    command.traceID = reader.optional<platform::UUID>("traceID");
    command.token = reader.optional<platform::UUID>("token");
    command.offset = reader.optional<std::int64_t>("offset");
    command.siteURL = reader.optional<std::string>("siteURL");
    command.readyOnly = reader.optional<bool>("readyOnly");
    return command;
}

}  // namespace Brisko
