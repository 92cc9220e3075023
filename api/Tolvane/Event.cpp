#include "api/Tolvane/Event.h"

namespace Tolvane {

Components::Schemas::Event::schema_versionPayload Codec<Components::Schemas::Event::schema_versionPayload>::decode(
    const Json& value, const std::string& path) {
    if (!value.is_number()) throwTypeMismatch(path, "the integer 1");
    auto number = exactInt64(value);
    if (!number || *number != 1) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, path, "the schema version must be 1");
    }
    return Components::Schemas::Event::schema_versionPayload::_1;
}

}  // namespace Tolvane

namespace Tolvane::Components::Schemas {

Json Event::toJson(const DateTranscoder& dates) const {
    ObjectWriter writer;
    writer.required("schema_version", schema_version);
    writer.required("event_id", event_id);
    writer.required("project", project);
    writer.required("environment", environment);
    writer.required("component", component);
    writer.required("platform", platform);
    writer.required("subject_id", subject_id);
    writer.required("session_id", session_id);
    writer.required("occurred_at", dates.encode(occurred_at));
    writer.required("app_version", app_version);
    writer.required("app_build", app_build);
    writer.required("release_channel", release_channel);
    writer.required("sdk_version", sdk_version);
    writer.required("event_name", event_name);
    writer.optional("operation_id", operation_id);
    writer.optional("action_id", action_id);
    writer.optional("screen_id", screen_id);
    writer.optional("route_id", route_id);
    writer.optional("trigger", trigger);
    writer.optional("stage", stage);
    writer.optional("outcome", outcome);
    writer.optional("failure_category", failure_category);
    writer.optional("duration_ms", duration_ms);
    writer.optional("target_platform", target_platform);
    writer.optional("target_architecture", target_architecture);
    writer.optional("source", source);
    writer.optional("placement", placement);
    writer.optional("plan", plan);
    writer.optional("landing_route_id", landing_route_id);
    writer.optional("browser_os", browser_os);
    writer.optional("control_state", control_state);
    writer.optional("onboarding_step", onboarding_step);
    return writer.take();
}

Event Event::fromJson(const Json& value, const std::string& path, const DateTranscoder& dates) {
    ObjectReader reader(value, path);
    Event event;
    event.schema_version = reader.required<schema_versionPayload>("schema_version");
    event.event_id = reader.required<std::string>("event_id");
    event.project = reader.required<projectPayload>("project");
    event.environment = reader.required<environmentPayload>("environment");
    event.component = reader.required<componentPayload>("component");
    event.platform = reader.required<platformPayload>("platform");
    event.subject_id = reader.required<std::string>("subject_id");
    event.session_id = reader.required<std::string>("session_id");
    {
        auto text = reader.required<std::string>("occurred_at");
        auto date = dates.decode(text);
        if (!date) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, path.empty() ? "occurred_at" : path + ".occurred_at",
                                "\"" + text + "\" is not a date in the expected form");
        }
        event.occurred_at = *date;
    }
    event.app_version = reader.required<std::string>("app_version");
    event.app_build = reader.required<std::string>("app_build");
    event.release_channel = reader.required<release_channelPayload>("release_channel");
    event.sdk_version = reader.required<sdk_versionPayload>("sdk_version");
    event.event_name = reader.required<event_namePayload>("event_name");
    event.operation_id = reader.optional<std::string>("operation_id");
    event.action_id = reader.optional<action_idPayload>("action_id");
    event.screen_id = reader.optional<screen_idPayload>("screen_id");
    event.route_id = reader.optional<route_idPayload>("route_id");
    event.trigger = reader.optional<triggerPayload>("trigger");
    event.stage = reader.optional<stagePayload>("stage");
    event.outcome = reader.optional<outcomePayload>("outcome");
    event.failure_category = reader.optional<failure_categoryPayload>("failure_category");
    event.duration_ms = reader.optional<std::int64_t>("duration_ms");
    event.target_platform = reader.optional<target_platformPayload>("target_platform");
    event.target_architecture = reader.optional<target_architecturePayload>("target_architecture");
    event.source = reader.optional<sourcePayload>("source");
    event.placement = reader.optional<placementPayload>("placement");
    event.plan = reader.optional<planPayload>("plan");
    event.landing_route_id = reader.optional<landing_route_idPayload>("landing_route_id");
    event.browser_os = reader.optional<browser_osPayload>("browser_os");
    event.control_state = reader.optional<control_statePayload>("control_state");
    event.onboarding_step = reader.optional<onboarding_stepPayload>("onboarding_step");
    reader.finish();
    return event;
}

}  // namespace Tolvane::Components::Schemas
