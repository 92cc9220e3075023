#pragma once
// The one reply type of the host–helper control protocol. Every reply the
// helper sends is built through the constructor, which fills the helper's
// capabilities; a client refuses a reply whose version is not 1.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Brisko/DiagnosticSnapshot.h"
#include "Brisko/ProviderStatus.h"
#include "Brisko/SiteFinding.h"
#include "Brisko/UpdateManifest.h"

namespace Brisko {

struct HelperReply {
    enum class Phase { idle, connecting, connected, failed };

    std::int64_t version = 1;
    Phase phase = Phase::idle;
    std::optional<ProviderStatus> status;
    // A HelperControlError raw value, or a code of the helper's own or update failures.
    std::optional<std::string> error;
    std::optional<UpdateProgress> update;
    std::optional<std::int64_t> routingPolicyVersion;
    std::optional<bool> supportsSessionProtection;
    std::optional<bool> supportsVless;
    std::optional<bool> retryingProtection;             // sent only as true
    std::optional<bool> protectionReleasedAfterReboot;  // sent only as true
    std::optional<bool> supportsDiagnosticTrace;        // missing counts as false
    std::optional<DiagnosticSnapshot> diagnostics;
    std::optional<DiagnosticPage> diagnosticPage;
    std::optional<SiteFinding> siteFinding;

    // Version 1 with the helper's capabilities: routing-policy version 5 and
    // session protection, VLESS and diagnostic traces all supported. The two
    // protection flags are carried only when true.
    explicit HelperReply(Phase phase, std::optional<ProviderStatus> status = std::nullopt,
                         std::optional<std::string> error = std::nullopt,
                         std::optional<UpdateProgress> update = std::nullopt,
                         std::optional<DiagnosticSnapshot> diagnostics = std::nullopt,
                         std::optional<DiagnosticPage> diagnosticPage = std::nullopt,
                         std::optional<SiteFinding> siteFinding = std::nullopt, bool retryingProtection = false,
                         bool protectionReleasedAfterReboot = false);

    // Members in table order; absent optionals left out.
    nlohmann::ordered_json toJson() const;
    std::string encode() const;
    // Unknown members are ignored; a missing `version` or `phase`, or an
    // unknown phase, raises DecodingError; nested documents raise their own
    // decoding errors. The version is not checked here.
    static HelperReply fromJson(const nlohmann::json& json);
    // Parses a frame body (DecodingError for text that is not JSON).
    static HelperReply decode(std::string_view body);

    friend bool operator==(const HelperReply&, const HelperReply&) = default;
};

std::string_view toString(HelperReply::Phase phase);
// No value for any text other than the four case names.
std::optional<HelperReply::Phase> helperPhaseFromString(std::string_view text);

}  // namespace Brisko
