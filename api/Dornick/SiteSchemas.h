#pragma once

// Documents of the VPN control service for managed sites, diagnostics reports
// and browser leases.

#include "api/Dornick/Coding.h"

namespace Dornick::Components::Schemas {

// The split-routing sites and hosts that the service manages.
struct ManagedSites {
    std::int64_t revision = 0;
    std::vector<std::string> domains;
    std::vector<std::string> hosts;
    DORNICK_FIELDS(ManagedSites, ignoreUnknownKeys, revision, domains, hosts)
};

// One diagnostics report as the app submits it.
struct DiagnosticSubmission {
    DORNICK_ENUM(reasonPayload, manual, daily, failure, recovery)

    std::string reportID;
    std::string installationID;
    reasonPayload reason{};
    std::string payload;
    DORNICK_FIELDS(DiagnosticSubmission, refuseUnknownKeys, reportID, installationID, reason, payload)
};

// The service's answer to a submission (and to a browser revocation).
struct DiagnosticReceipt {
    bool accepted = false;
    DORNICK_FIELDS(DiagnosticReceipt, ignoreUnknownKeys, accepted)
};

// A stored report as an administrator reads it back; its reason is free text.
struct DiagnosticReport {
    std::string reportID;
    std::string installationID;
    std::string subject;
    std::string reason;
    std::int64_t receivedAt = 0;
    std::string payload;
    DORNICK_FIELDS(DiagnosticReport, ignoreUnknownKeys, reportID, installationID, subject, reason, receivedAt, payload)
};

// Names a browser session; `credential` is a run-time secret.
struct BrowserSessionInput {
    std::string id;
    std::string credential;
    DORNICK_FIELDS(BrowserSessionInput, refuseUnknownKeys, id, credential)
};

struct BrowserLease {
    std::int64_t expiresAt = 0;
    DORNICK_FIELDS(BrowserLease, ignoreUnknownKeys, expiresAt)
};

}  // namespace Dornick::Components::Schemas
