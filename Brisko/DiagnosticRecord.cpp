/*
 * Turns an event and its optional arguments into a record whose texts come from fixed sets or are
 * UUIDs, and writes that record as JSON. The constructor passes action, phase, code and field
 * through the allow-lists and takes its ids from the arguments or from a thread-local binding,
 * which DiagnosticContext::Binding sets and restores. The snapshot reader tests stored lines
 * against the same event table, sets and UUID check, so a change here affects both what is
 * recorded and which older lines can still be read.
 */
#include "Brisko/DiagnosticRecord.h"

#include <array>
#include <cmath>
#include <utility>

#include "api/runtime/Coding.h"

// These names are what the log files hold. A renamed entry makes stored lines with the old name
// unreadable, because sanitisedLine rejects an event it cannot find here.
template <>
struct api::EnumTable<Brisko::DiagnosticEvent> {
    using enum Brisko::DiagnosticEvent;
    // The size must equal the number of rows: a smaller one does not compile, and a larger one
    // would end the table with pairs of processStarted and an empty name.
    static constexpr std::array<std::pair<Brisko::DiagnosticEvent, std::string_view>, 25> cases{{
        {processStarted, "processStarted"},
        {processStopped, "processStopped"},
        {operationStarted, "operationStarted"},
        {operationFinished, "operationFinished"},
        {stateChanged, "stateChanged"},
        {apiResponseFailure, "apiResponseFailure"},
        {routingStarted, "routingStarted"},
        {routingExited, "routingExited"},
        {routingStopped, "routingStopped"},
        {routingForcedStop, "routingForcedStop"},
        {networkCheck, "networkCheck"},
        {routingConfiguration, "routingConfiguration"},
        {routingLaunch, "routingLaunch"},
        {readinessProbe, "readinessProbe"},
        {dnsEnabled, "dnsEnabled"},
        {dnsDisabled, "dnsDisabled"},
        {heartbeat, "heartbeat"},
        {nativeStage, "nativeStage"},
        {apiResponse, "apiResponse"},
        {healthFailed, "healthFailed"},
        {healthRestored, "healthRestored"},
        {recoveryStarted, "recoveryStarted"},
        {logsDropped, "logsDropped"},
        {routingDiagnostic, "routingDiagnostic"},
        {routingFallback, "routingFallback"},
    }};
};

namespace Brisko {
namespace {

// Written by Binding alone, so it holds either an upper-case UUID or nothing. Each thread starts
// with nothing bound.
thread_local std::optional<std::string> boundOperationID;

// Keeps "not given" apart from "not listed": no value stays empty and its key is left out of the
// JSON, while an unlisted text becomes "unknown". The match is exact, so "Connect" is stored as
// "unknown" although "connect" is listed.
std::optional<std::string> allowed(const std::optional<std::string_view>& value, const DiagnosticRecord::Set& set) {
    if (!value) return std::nullopt;
    if (set.contains(*value)) return std::string(*value);
    return std::string("unknown");
}

}  // namespace

std::string_view toString(DiagnosticEvent event) {
    // A value outside the table (a cast from a wider integer) names no event
    // of ours, and a record must never borrow another event's name for it.
    const std::string_view name = api::rawValue(event);
    // Looking the name up again leads to a listed event or to none, and neither equals a value
    // from outside the table.
    return api::fromRawValue<DiagnosticEvent>(name) == event ? name : std::string_view("unknown");
}

std::optional<DiagnosticEvent> diagnosticEventFromString(std::string_view text) {
    return api::fromRawValue<DiagnosticEvent>(text);
}

const DiagnosticRecord::Set& DiagnosticRecord::fields() {
    // Built on the first call, which C++ makes safe between threads. The set holds views, so
    // entries must be literals or other text that lives until exit.
    static const Set set = {
        "subject",        "access",         "role",        "deviceLimit",  "deviceCount",
        "createdAt",      "grantExpiresAt", "grantSource", "accessSource", "state",
        "device",         "profile",        "id",          "status",       "enforcement",
        "leaseExpiresAt", "revision",       "mtu",         "endpointPort", "serverPublicKey",
        "dnsServers",     "code",           "message",
    };
    return set;
}

// Spellings are matched as they stand and styles are mixed: "invalidResponse" and
// "invalid_response" are two separate codes. Unifying them would turn one into "unknown".
const DiagnosticRecord::Set& DiagnosticRecord::codes() {
    static const Set set = {
        "protectionUnavailable",
        "cleanupFailed",
        "keychainUnavailable",
        "invalidResponse",
        "authenticationUnavailable",
        "authenticationTimedOut",
        "invite_required",
        "promo_invalid",
        "promo_not_eligible",
        "promo_already_redeemed",
        "promo_exists",
        "conflict",
        "capacity",
        "rate_limited",
        "addressInUse",
        "socketAlreadyConnected",
        "packetTooLarge",
        "socketRebindFailed",
        "socketAddressUnavailable",
        "enginePanic",
        "engineError",
        "networkUnavailable",
        "conflictingNetwork",
        "setupRequired",
        "setupFailed",
        "setupSignatureInvalid",
        "serviceUnavailable",
        "busy",
        "unavailable",
        "api_unreachable",
        "untrustedPeer",
        "invalidMessage",
        "tooLarge",
        "updateUnavailable",
        "updateInvalid",
        "updateFailed",
        "updateRolledBack",
        "updateNeedsSpace",
        "signInRequired",
        "approvalRequired",
        "installationRequired",
        "storageUnavailable",
        "permissionDenied",
        "invalid_request",
        "invalid_response",
        "invalidConfiguration",
        "routingFailed",
        "windowsRegistryCorrupt",
        "installationCorrupt",
        "systemProxyActive",
        "dnsUnavailable",
        "updateRequired",
        "cancelled",
        "duplicate_domain",
        "too_many_domains",
        "invalid_domain",
        "node_unavailable",
        "device_revoked",
        "not_found",
        "forbidden",
        "suspended",
        "expired",
        "unauthorized",
        "invalid_promo",
        "promo_expired",
        "promo_exhausted",
        "already_redeemed",
        "device_limit",
        "access_required",
        "state_changed",
        "timeout",
        "pfGuardEnabled",
        "pfGuardDisabled",
        "pfGuardFailed",
        "pfGuardAnchorSkipped",
        "contentFilterEnabled",
        "contentFilterDisabled",
        "vlessUnavailable",
        "splitRoutingDisabled",
    };
    return set;
}

const DiagnosticRecord::Set& DiagnosticRecord::phases() {
    static const Set set = {
        "idle",      "signedOut",     "signingIn",  "access",   "setup",     "disconnected", "connecting",
        "connected", "disconnecting", "failed",     "update",   "updating",  "restarting",   "downloading",
        "ready",     "installing",    "rolledBack", "checking", "confirmed",
    };
    return set;
}

// A new action has to be added here before it is recorded, or its records will read "unknown".
const DiagnosticRecord::Set& DiagnosticRecord::actions() {
    static const Set set = {
        "getClientAccount", "postClientPromoRedeem",
        "postClientDevice", "postClientRenew",
        "getClientDevices", "postClientRevoke",
        "postOidcToken",    "signIn",
        "switchAccount",    "cancelSignIn",
        "signOut",          "admit",
        "redeemPromo",      "setup",
        "uninstall",        "connect",
        "disconnect",       "settings",
        "countryRouting",   "dismissRoutingNotice",
        "restartComputer",  "devices",
        "revoke",           "quit",
        "openBilling",      "openSystemSettings",
        "checkUpdates",     "update",
        "policy",           "prepareUpdate",
        "installUpdate",    "confirmUpdate",
    };
    return set;
}

// Checks the shape only, not the version or variant digits. One upper-case form lets equal ids be
// compared as plain text.
std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        // The hyphens of the 8-4-4-4-12 grouping: 8, then 8+1+4 = 13, then 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if (c >= '0' && c <= '9') {
        } else if (c >= 'a' && c <= 'f') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (!(c >= 'A' && c <= 'F')) {
            return std::nullopt;
        }
    }
    return out;
}

DiagnosticRecord::DiagnosticRecord(DiagnosticEvent event, const DiagnosticFields& in, DiagnosticClock::time_point now,
                                   bool inheritContext)
    : event_(event) {
    timestampMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The four texts are copied here, so the views in the arguments need to live only until the
    // constructor returns.
    action_ = allowed(in.action, actions());
    phase_ = allowed(in.phase, phases());
    code_ = allowed(in.code, codes());
    field_ = allowed(in.field, fields());
    std::optional<std::string> context = inheritContext ? DiagnosticContext::operationID() : std::nullopt;
    // The trace id is the context even when another operation is named. With A bound, an explicit
    // B gives trace A and operation B, no id gives A for both, and a text that is no UUID gives
    // trace A and no operation.
    traceID_ = context;
    // An explicit id that is not a UUID is dropped rather than replaced by the
    // context's, so a record is never tied to an operation it did not name.
    operationID_ = in.operationID ? canonicalUUID(*in.operationID) : context;
    durationMs_ = in.durationMs;
    value_ = in.value;
}

// Keys keep this order, and an empty member leaves its key out instead of writing null.
// sanitisedLine looks for these same key names and for schema version 1.
nlohmann::ordered_json DiagnosticRecord::toJson() const {
    nlohmann::ordered_json json;
    json["schemaVersion"] = 1;
    json["timestampMs"] = timestampMs_;
    json["event"] = toString(event_);
    if (action_) json["action"] = *action_;
    if (phase_) json["phase"] = *phase_;
    if (code_) json["code"] = *code_;
    if (field_) json["field"] = *field_;
    if (traceID_) json["traceID"] = *traceID_;
    if (operationID_) json["operationID"] = *operationID_;
    if (durationMs_) json["durationMs"] = *durationMs_;
    if (value_) json["value"] = *value_;
    return json;
}

std::optional<std::string> DiagnosticContext::operationID() { return boundOperationID; }

// The outer id is saved before the body overwrites it. Nothing, or a text that is no UUID, clears
// the binding for this scope; the outer id does not show through.
DiagnosticContext::Binding::Binding(std::optional<std::string_view> operationID) : previous_(boundOperationID) {
    boundOperationID = operationID ? canonicalUUID(*operationID) : std::nullopt;
}

// Restores the id on the thread that runs this destructor, so a binding must end on the thread
// that made it, with nested ones ending innermost first.
DiagnosticContext::Binding::~Binding() { boundOperationID = std::move(previous_); }

}  // namespace Brisko
