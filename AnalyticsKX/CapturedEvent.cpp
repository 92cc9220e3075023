/*
 * Turns a captured event into JSON and back, with the same member names in both directions.
 * Writing adds members in a fixed order and leaves out optional ones that have no value, while
 * reading demands the required members and leaves absent optional ones empty. Both directions are
 * lists kept by hand, so a new field needs a line in each, or it is lost when a record is written
 * and read again.
 */
#include "AnalyticsKX/CapturedEvent.h"

namespace AnalyticsKX {

namespace {

// Vocabulary enums are written as their wire text and other types as JSON takes them. The choice
// is made at compile time because wireValue need not exist for a string or an integer.
template <class T>
void put(nlohmann::ordered_json& object, const char* key, const T& value) {
    if constexpr (Tolvane::WireEnum<T>) {
        object[key] = std::string(wireValue(value));
    } else {
        object[key] = value;
    }
}

// Overload resolution prefers this more specialised form for an optional. An empty one adds no key
// at all, not a null, and a present one goes through the plain form above, so optional enums
// become wire text too.
template <class T>
void put(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
    if (value) put(object, key, *value);
}

}  // namespace

// The ordered JSON type keeps members in the order they are inserted, so the sequence of calls
// below is the order in the text. Moving a line changes the stored and sent form.
nlohmann::ordered_json CapturedEvent::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    put(object, "schema_version", schemaVersion);
    put(object, "event_id", eventId);
    put(object, "project", project);
    put(object, "environment", environment);
    put(object, "component", component);
    put(object, "platform", platform);
    put(object, "subject_id", subjectId);
    put(object, "session_id", sessionId);
    put(object, "occurred_at", occurredAt);
    put(object, "app_version", appVersion);
    put(object, "app_build", appBuild);
    put(object, "release_channel", releaseChannel);
    put(object, "sdk_version", sdkVersion);
    put(object, "event_name", eventName);
    // From here on the fields are optional, and an event carries just those that have a value.
    put(object, "operation_id", operationId);
    put(object, "action_id", actionId);
    put(object, "screen_id", screenId);
    put(object, "route_id", routeId);
    put(object, "trigger", trigger);
    put(object, "stage", stage);
    put(object, "outcome", outcome);
    put(object, "failure_category", failureCategory);
    put(object, "duration_ms", durationMs);
    put(object, "target_platform", targetPlatform);
    put(object, "target_architecture", targetArchitecture);
    put(object, "source", source);
    put(object, "placement", placement);
    put(object, "plan", plan);
    put(object, "landing_route_id", landingRouteId);
    put(object, "browser_os", browserOs);
    put(object, "control_state", controlState);
    put(object, "onboarding_step", onboardingStep);
    return object;
}

// Without an indent argument dump writes no extra whitespace. It throws if a string is not valid
// UTF-8.
std::string CapturedEvent::toJsonText() const { return toJson().dump(); }

CapturedEvent CapturedEvent::fromJson(const Tolvane::Json& value) {
    // The reader refuses undeclared members only when asked to finish; a
    // record reader never asks.
    Tolvane::ObjectReader reader(value, "");
    // Filled field by field and returned only at the end, so a failed read leaves the caller no
    // half-built event.
    CapturedEvent event;
    event.schemaVersion = reader.required<std::int64_t>("schema_version");
    event.eventId = reader.required<std::string>("event_id");
    event.project = reader.required<AnalyticsProject>("project");
    event.environment = reader.required<AnalyticsEnvironment>("environment");
    event.component = reader.required<AnalyticsComponent>("component");
    event.platform = reader.required<AnalyticsPlatform>("platform");
    event.subjectId = reader.required<std::string>("subject_id");
    event.sessionId = reader.required<std::string>("session_id");
    event.occurredAt = reader.required<std::string>("occurred_at");
    event.appVersion = reader.required<std::string>("app_version");
    event.appBuild = reader.required<std::string>("app_build");
    event.releaseChannel = reader.required<AnalyticsReleaseChannel>("release_channel");
    event.sdkVersion = reader.required<AnalyticsSdkVersion>("sdk_version");
    event.eventName = reader.required<AnalyticsEventName>("event_name");
    // A missing member leaves the field empty, which matches how toJson leaves it out; an event
    // without a duration therefore comes back without one.
    event.operationId = reader.optional<std::string>("operation_id");
    event.actionId = reader.optional<AnalyticsActionId>("action_id");
    event.screenId = reader.optional<AnalyticsScreenId>("screen_id");
    event.routeId = reader.optional<AnalyticsRouteId>("route_id");
    event.trigger = reader.optional<AnalyticsTrigger>("trigger");
    event.stage = reader.optional<AnalyticsStage>("stage");
    event.outcome = reader.optional<AnalyticsOutcome>("outcome");
    event.failureCategory = reader.optional<AnalyticsFailureCategory>("failure_category");
    event.durationMs = reader.optional<std::int64_t>("duration_ms");
    event.targetPlatform = reader.optional<AnalyticsTargetPlatform>("target_platform");
    event.targetArchitecture = reader.optional<AnalyticsTargetArchitecture>("target_architecture");
    event.source = reader.optional<AnalyticsSource>("source");
    event.placement = reader.optional<AnalyticsPlacement>("placement");
    event.plan = reader.optional<AnalyticsPlan>("plan");
    event.landingRouteId = reader.optional<AnalyticsLandingRouteId>("landing_route_id");
    event.browserOs = reader.optional<AnalyticsBrowserOs>("browser_os");
    event.controlState = reader.optional<AnalyticsControlState>("control_state");
    event.onboardingStep = reader.optional<AnalyticsOnboardingStep>("onboarding_step");
    return event;
}

// Malformed text fails in the parser, and a well-formed document with a required member missing
// fails in fromJson.
CapturedEvent CapturedEvent::fromJsonText(std::string_view text) { return fromJson(Tolvane::parseDocument(text)); }

}  // namespace AnalyticsKX
