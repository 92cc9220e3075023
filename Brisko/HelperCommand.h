#pragma once
// The one request type of the host–helper control protocol. Each command is
// one JSON document in one frame of the control socket. The helper turns a
// frame body into a command only through decode(), which refuses unknown
// top-level keys and runs validate(); the client validates before it sends,
// so a command that breaks these rules never leaves the host.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Brisko/RoutingPolicy.h"
#include "Brisko/SignedUpdate.h"
#include "Brisko/TunnelStartRequest.h"
#include "Brisko/ValidatedPolicy.h"
#include "Brisko/ValidatedStartRequest.h"
#include "platform/UUID.h"

namespace Brisko {

struct HelperCommand {
    enum class Operation {
        siteCheck,
        diagnostics,
        diagnosticsPage,
        status,
        connect,
        disconnect,
        disarmProtection,
        policy,
        prepareUpdate,
        updateStatus,
        installUpdate,
        confirmUpdate,
        // The helper publishes its facts (HelperFacts.h) before it answers.
        helperFacts,
    };

    // The command version of connect and policy, and the routing-policy
    // version that every reply reports.
    static constexpr std::int64_t routingPolicyVersion = 5;

    std::int64_t version = 1;
    Operation operation = Operation::status;
    std::optional<TunnelStartRequest> request;  // connect only
    std::optional<platform::UUID> deviceID;     // siteCheck, disconnect, disarmProtection, policy
    std::optional<RoutingPolicy> policy;        // policy only
    std::optional<SignedUpdate> update;         // prepareUpdate only
    std::optional<platform::UUID> traceID;      // connect, disconnect, policy
    std::optional<platform::UUID> token;        // diagnosticsPage only
    std::optional<std::int64_t> offset;         // diagnosticsPage only
    std::optional<std::string> siteURL;         // siteCheck only, at most 2,048 UTF-8 bytes
    std::optional<bool> readyOnly;              // siteCheck only

    // Sets the version the operation requires: 5 for connect and policy, 1
    // otherwise. Callers pass absent values for members their operation does
    // not use.
    explicit HelperCommand(
        Operation operation, std::optional<TunnelStartRequest> request = std::nullopt,
        std::optional<platform::UUID> deviceID = std::nullopt, std::optional<RoutingPolicy> policy = std::nullopt,
        std::optional<SignedUpdate> update = std::nullopt, std::optional<platform::UUID> token = std::nullopt,
        std::optional<std::int64_t> offset = std::nullopt, std::optional<std::string> siteURL = std::nullopt,
        std::optional<bool> readyOnly = std::nullopt, std::optional<platform::UUID> traceID = std::nullopt);

    // The version an operation requires.
    static std::int64_t requiredVersion(Operation operation);

    // Raises HelperControlException (invalidMessage, or
    // unsupportedRoutingPolicy for a wrong version), or the nested
    // validation's own error unchanged (site normalisation, start request,
    // routing policy). The start request is checked at the given time.
    void validate() const;
    void validate(std::chrono::system_clock::time_point now) const;

    // The helper's only way from a frame body to a command: parses the body
    // (DecodingError for text that is not JSON), refuses a top level
    // that is not an object or that has a key outside the eleven members
    // (invalidMessage), decodes (DecodingError or a nested document's own
    // error), and validates.
    static HelperCommand decode(std::string_view body);

    // decode for the helper's connect and policy paths: the command, with its
    // request or policy also as a validated value, so that nothing after it
    // validates again. Every check of decode runs, each policy rule once.
    class Decoded;
    static Decoded decodeValidated(std::string_view body);

    // The longest compact JSON text of a routing policy that a connect
    // command still carries within one frame of the control socket when every
    // other member of the command is at its longest. RoutingPolicy::validate
    // refuses a longer policy, so no valid policy fails to be sent.
    static std::size_t largestPolicyText();

    // Members in table order; absent optionals left out.
    nlohmann::ordered_json toJson() const;
    std::string encode() const;
    // Decoding alone: `version` and `operation` required, no key check and
    // no validation.
    static HelperCommand fromJson(const nlohmann::json& json);

    friend bool operator==(const HelperCommand&, const HelperCommand&) = default;
};

// Only decodeValidated makes one, so whoever takes it knows every check ran.
class HelperCommand::Decoded {
public:
    HelperCommand command;
    std::optional<ValidatedStartRequest> request;  // connect
    std::optional<ValidatedPolicy> policy;         // policy

private:
    friend struct HelperCommand;
    explicit Decoded(HelperCommand checked) : command(std::move(checked)) {}
};

std::string_view toString(HelperCommand::Operation operation);
// No value for any text other than the twelve case names.
std::optional<HelperCommand::Operation> helperOperationFromString(std::string_view text);

}  // namespace Brisko
