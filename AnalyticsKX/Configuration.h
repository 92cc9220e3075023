#pragma once
// The public value types of the analytics client: its configuration and the
// rule that decides whether a configuration may collect at all, the release
// description, and the results of the facade.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "AnalyticsKX/Time.h"
#include "AnalyticsKX/Vocabulary.h"

namespace AnalyticsKX {

struct AnalyticsRelease {
    std::string version;
    std::string build;
    AnalyticsReleaseChannel channel = AnalyticsReleaseChannel::unknown;

    bool operator==(const AnalyticsRelease&) const = default;

    Tolvane::Json toJson() const;
    static AnalyticsRelease fromJson(const Tolvane::Json& value, const std::string& path = "");
};

// The origin of the maker's analytics service. A setting: the environment
// variable VELKO_ANALYTICS_ORIGIN replaces the built-in value when it is set.
std::string productionOrigin();

struct AnalyticsConfiguration {
    std::string endpoint;  // base URL of the analytics service
    std::string producerKey;
    AnalyticsProject project = AnalyticsProject::vpn;
    AnalyticsEnvironment environment = AnalyticsEnvironment::production;
    AnalyticsPlatform platform = AnalyticsPlatform::macos;
    AnalyticsRelease release;
    Date expiresAt;
    bool enabled = false;
    std::filesystem::path directory;  // folder of the journal file

    // Whether this configuration may collect at all; the first broken rule decides.
    bool isValid() const;
};

// True for 1 to 40 ASCII letters, digits, ".", "_", "+" or "-".
bool matchesReleasePattern(std::string_view text);

// Outcome of one capture.
struct AnalyticsCaptureResult {
    struct Submitted {
        platform::UUID id;
        bool operator==(const Submitted&) const = default;
    };
    struct Skipped {
        bool operator==(const Skipped&) const = default;
    };
    struct Rejected {
        bool operator==(const Rejected&) const = default;
    };
    std::variant<Submitted, Skipped, Rejected> value;

    static AnalyticsCaptureResult submitted(platform::UUID id) { return {Submitted{id}}; }
    static AnalyticsCaptureResult skipped() { return {Skipped{}}; }
    static AnalyticsCaptureResult rejected() { return {Rejected{}}; }

    bool isSubmitted() const { return std::holds_alternative<Submitted>(value); }
    bool isSkipped() const { return std::holds_alternative<Skipped>(value); }
    bool isRejected() const { return std::holds_alternative<Rejected>(value); }
    bool operator==(const AnalyticsCaptureResult&) const = default;
};

struct AnalyticsDiagnostics {
    std::int64_t queued = 0;
    std::int64_t expired = 0;
    std::int64_t overflow = 0;
    std::int64_t rejected = 0;
    std::int64_t storageFailures = 0;
    std::int64_t journalOverflow = 0;
    bool durable = true;

    Tolvane::Json toJson() const;
    static AnalyticsDiagnostics fromJson(const Tolvane::Json& value, const std::string& path = "");
};

struct AnalyticsFlushResult {
    std::int64_t acknowledged = 0;
    std::int64_t remaining = 0;
};

}  // namespace AnalyticsKX
