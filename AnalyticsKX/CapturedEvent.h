#pragma once
// The one record format of the analytics client: built by recording, kept as
// JSON text in the journal, and sent inside a batch.
#include <cstdint>
#include <optional>
#include <string>

#include "AnalyticsKX/Vocabulary.h"

namespace AnalyticsKX {

struct CapturedEvent {
    std::int64_t schemaVersion{};
    std::string eventId{};
    AnalyticsProject project{};
    AnalyticsEnvironment environment{};
    AnalyticsComponent component{};
    AnalyticsPlatform platform{};
    std::string subjectId{};
    std::string sessionId{};
    std::string occurredAt{};
    std::string appVersion{};
    std::string appBuild{};
    AnalyticsReleaseChannel releaseChannel{};
    AnalyticsSdkVersion sdkVersion{};
    AnalyticsEventName eventName{};
    std::optional<std::string> operationId;
    std::optional<AnalyticsActionId> actionId;
    std::optional<AnalyticsScreenId> screenId;
    std::optional<AnalyticsRouteId> routeId;
    std::optional<AnalyticsTrigger> trigger;
    std::optional<AnalyticsStage> stage;
    std::optional<AnalyticsOutcome> outcome;
    std::optional<AnalyticsFailureCategory> failureCategory;
    std::optional<std::int64_t> durationMs;
    std::optional<AnalyticsTargetPlatform> targetPlatform;
    std::optional<AnalyticsTargetArchitecture> targetArchitecture;
    std::optional<AnalyticsSource> source;
    std::optional<AnalyticsPlacement> placement;
    std::optional<AnalyticsPlan> plan;
    std::optional<AnalyticsLandingRouteId> landingRouteId;
    std::optional<AnalyticsBrowserOs> browserOs;
    std::optional<AnalyticsControlState> controlState;
    std::optional<AnalyticsOnboardingStep> onboardingStep;

    // Members in table order, optional ones only when present, compact.
    std::string toJsonText() const;
    nlohmann::ordered_json toJson() const;
    // Unknown members are ignored; the value of "schema_version" and the form
    // of the identifiers and the time are not checked. Throws Tolvane::DecodingError.
    static CapturedEvent fromJson(const Tolvane::Json& value);
    static CapturedEvent fromJsonText(std::string_view text);

    bool operator==(const CapturedEvent&) const = default;
};

}  // namespace AnalyticsKX
