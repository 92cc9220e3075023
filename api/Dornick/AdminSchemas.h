/*
 * Plain value types for the service's node, administration and promo documents, each naming its
 * members again in DORNICK_FIELDS with a policy for unknown keys. Reports, updates and inputs
 * refuse unknown keys, while snapshots, listings and records ignore them and so tolerate added
 * ones. The member list is written by hand, so a declaration and its list must change together.
 * Nested types come before the types that hold them, and the account and device types come from
 * the included header.
 */
#pragma once

// Documents of the VPN control service for its nodes, its administration with
// the audit log, and promo codes.

#include "api/Dornick/AccountSchemas.h"

namespace Dornick::Components::Schemas {

// --- nodes ---

struct NodeVlessPeer {
    std::string deviceID;
    std::string vlessUuid;
    std::int64_t expiresAt = 0;
    DORNICK_FIELDS(NodeVlessPeer, ignoreUnknownKeys, deviceID, vlessUuid, expiresAt)
};

struct NodeVlessSnapshot {
    std::string nodeID;
    std::int64_t revision = 0;
    std::string hash;
    std::vector<NodeVlessPeer> peers;
    DORNICK_FIELDS(NodeVlessSnapshot, ignoreUnknownKeys, nodeID, revision, hash, peers)
};

// Carries the applied revision but no hash, unlike NodeReport, which has both.
struct NodeVlessReport {
    std::int64_t port = 0;
    std::string sni;
    std::string publicKey;
    std::string shortId;
    bool healthy = false;
    std::int64_t appliedRevision = 0;
    DORNICK_FIELDS(NodeVlessReport, refuseUnknownKeys, port, sni, publicKey, shortId, healthy, appliedRevision)
};

struct NodePeer {
    std::string deviceID;
    std::string publicKey;
    std::string ipv4Address;
    std::string ipv6Address;
    std::int64_t expiresAt = 0;
    DORNICK_FIELDS(NodePeer, ignoreUnknownKeys, deviceID, publicKey, ipv4Address, ipv6Address, expiresAt)
};

struct NodeSnapshot {
    std::string nodeID;
    std::int64_t revision = 0;
    std::string hash;
    std::vector<NodePeer> peers;
    DORNICK_FIELDS(NodeSnapshot, ignoreUnknownKeys, nodeID, revision, hash, peers)
};

struct PeerReport {
    std::string deviceID;
    std::string publicKey;
    // Optional, so that a peer without a handshake differs from one with a time of 0.
    std::optional<std::int64_t> lastHandshakeAt;
    std::int64_t receivedBytes = 0;
    std::int64_t sentBytes = 0;
    DORNICK_FIELDS(PeerReport, refuseUnknownKeys, deviceID, publicKey, lastHandshakeAt, receivedBytes, sentBytes)
};

struct NodeReport {
    std::string publicKey;
    std::int64_t appliedRevision = 0;
    std::string appliedHash;
    std::string workerVersion;
    bool dnsHealthy = false;
    std::vector<PeerReport> peers;
    // The nested report refuses unknown keys as well, so an extra key is an error at either level.
    std::optional<NodeVlessReport> vless;
    DORNICK_FIELDS(NodeReport, refuseUnknownKeys, publicKey, appliedRevision, appliedHash, workerVersion, dnsHealthy,
                   peers, vless)
};

struct Node {
    // "unknown" is one of the service's values, not a fallback.
    DORNICK_ENUM(statePayload, unknown, healthy, degraded, offline)

    std::string id;
    std::string name;
    // The braces zero the enumeration; without them a default-constructed node would hold an
    // indeterminate state.
    statePayload state{};
    // Desired and applied are kept apart because they can differ: 7 desired and 6 applied means
    // the node is one revision behind.
    std::int64_t desiredRevision = 0;
    std::int64_t appliedRevision = 0;
    // Empty when no report time is known. Check it before reading dnsHealthy, which is a plain
    // bool and starts as false either way.
    std::optional<std::int64_t> lastReportAt;
    bool dnsHealthy = false;
    std::optional<std::string> workerVersion;
    std::int64_t capacity = 0;
    std::int64_t peerCount = 0;
    DORNICK_FIELDS(Node, ignoreUnknownKeys, id, name, state, desiredRevision, appliedRevision, lastReportAt, dnsHealthy,
                   workerVersion, capacity, peerCount)
};

// --- administration ---

struct Overview {
    // An empty count means that the document gave none, which is not the same as 0.
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> activeCount;
    std::optional<std::int64_t> deviceCount;
    std::optional<std::int64_t> pendingCount;
    // AdminAccount declares its own enumerations, so its access and role values do not compare
    // with or assign to those of Account without a conversion.
    std::vector<AdminAccount> accounts;
    std::vector<Device> devices;
    DORNICK_FIELDS(Overview, ignoreUnknownKeys, total, activeCount, deviceCount, pendingCount, accounts, devices)
};

struct AccountUpdate {
    std::string subject;
    // Neither this nor deviceLimit is optional, so the body states both each time. To change only
    // the limit, fill in the present suspension as well, or the body says false.
    bool suspended = false;
    std::int64_t deviceLimit = 0;
    std::string reason;
    DORNICK_FIELDS(AccountUpdate, refuseUnknownKeys, subject, suspended, deviceLimit, reason)
};

struct GrantInput {
    std::string subject;
    std::int64_t deviceLimit = 0;
    std::string reason;
    // The only member a grant can leave empty; an unset deviceLimit still goes out as 0.
    std::optional<std::int64_t> expiresAt;
    DORNICK_FIELDS(GrantInput, refuseUnknownKeys, subject, deviceLimit, reason, expiresAt)
};

struct AdminRevokeDevice {
    std::string deviceID;
    std::string reason;
    DORNICK_FIELDS(AdminRevokeDevice, refuseUnknownKeys, deviceID, reason)
};

struct AuditEvent {
    std::int64_t id = 0;
    std::string actor;
    std::string action;
    std::string target;
    std::string reason;
    std::int64_t createdAt = 0;
    DORNICK_FIELDS(AuditEvent, ignoreUnknownKeys, id, actor, action, target, reason, createdAt)
};

// --- promo codes ---

struct PromoRedeemInput {
    std::string code;
    DORNICK_FIELDS(PromoRedeemInput, refuseUnknownKeys, code)
};

// A promo code as administrators see it; it never carries the code's text.
struct Promo {
    std::string id;
    std::string name;
    std::int64_t expiresAt = 0;
    // Days and months are independent optionals. The type admits both, one or neither, so test
    // each before use.
    std::optional<std::int64_t> accessDays;
    std::optional<std::int64_t> accessMonths;
    std::int64_t maxUses = 0;
    std::int64_t usedCount = 0;
    std::int64_t deviceLimit = 0;
    bool disabled = false;
    std::int64_t createdAt = 0;
    DORNICK_FIELDS(Promo, ignoreUnknownKeys, id, name, expiresAt, accessDays, accessMonths, maxUses, usedCount,
                   deviceLimit, disabled, createdAt)
};

struct PromoInput {
    std::string name;
    // May be left empty here, whereas PromoCreated holds a code in every case.
    std::optional<std::string> code;
    std::int64_t expiresAt = 0;
    std::optional<std::int64_t> accessDays;
    std::optional<std::int64_t> accessMonths;
    std::int64_t maxUses = 0;
    std::int64_t deviceLimit = 0;
    DORNICK_FIELDS(PromoInput, refuseUnknownKeys, name, code, expiresAt, accessDays, accessMonths, maxUses, deviceLimit)
};

struct PromoCreated {
    // Take the code from this answer, because the promo beside it does not contain it and later
    // listings of Promo cannot supply it.
    std::string code;
    Promo promo;
    DORNICK_FIELDS(PromoCreated, ignoreUnknownKeys, code, promo)
};

// Names a promo by its id, the value in Promo::id, and not by the code that a user redeems.
struct PromoIDInput {
    std::string id;
    DORNICK_FIELDS(PromoIDInput, refuseUnknownKeys, id)
};

struct PromoRedemption {
    std::string id;
    std::string promoID;
    std::string subject;
    std::int64_t redeemedAt = 0;
    // When the resulting grant ends, as opposed to Promo::expiresAt, which belongs to the promo
    // itself. It is required here, though optional in an account.
    std::int64_t grantExpiresAt = 0;
    DORNICK_FIELDS(PromoRedemption, ignoreUnknownKeys, id, promoID, subject, redeemedAt, grantExpiresAt)
};

}  // namespace Dornick::Components::Schemas
