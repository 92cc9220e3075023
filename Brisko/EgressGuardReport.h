#pragma once
// Whether the helper's packet-filter egress guard is in force, published for
// the user's side to show. A failed guard step is only logged by the helper
// and changes no reply (the tunnel stays connected and a disarm succeeds),
// so without this nothing a user or support reads would say that traffic
// around the tunnel is not being stopped.
//
// The helper (root) writes one small JSON document, atomically and 0644, in
// its run folder (root-owned, 0755), at each change of the guard; it writes
// nothing when that folder does not exist. Readers (the diagnostics export,
// `velko doctor`) take it only as a regular file owned by root, not a link,
// of at most 4 KiB, opened without following links and without blocking;
// anything else reads as unknown. No call throws; both are safe from any
// thread.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Brisko::EgressGuardReport {

struct Report {
    bool wanted = false;   // the tunnel runs without (or with disarmed) protection: the guard should hold
    bool inForce = false;  // its rules are loaded
    std::string code;      // the guard's last outcome ("pfGuardEnabled", "pfGuardFailed", ...)
    friend bool operator==(const Report&, const Report&) = default;
};

// The run folder's "egress-guard.json".
std::filesystem::path path();

void publish(const Report& report) noexcept;
std::optional<Report> read() noexcept;

// For a reader: "inForce", "notInForce" (wanted but not loaded), "off" (not
// wanted), or "unknown" (no report that reads).
std::string state(const std::optional<Report>& report);
// {"state": ..., "code": ...}; the code only with a report.
nlohmann::json toJson(const std::optional<Report>& report);

}  // namespace Brisko::EgressGuardReport
