#include "api/Tolvane/Reporting.h"

namespace Tolvane::Components::Schemas {

Json Project::toJson() const {
    ObjectWriter writer;
    writer.required("id", id);
    writer.required("name", name);
    writer.required("platforms", platforms);
    return writer.take();
}

Project Project::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Project document;
    document.id = reader.required<idPayload>("id");
    document.name = reader.required<std::string>("name");
    document.platforms = reader.required<std::vector<std::string>>("platforms");
    reader.finish();
    return document;
}

Json Projects::toJson() const {
    ObjectWriter writer;
    writer.required("projects", projects);
    return writer.take();
}

Projects Projects::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Projects document;
    document.projects = reader.required<std::vector<Project>>("projects");
    reader.finish();
    return document;
}

Json Metrics::toJson() const {
    ObjectWriter writer;
    writer.required("visitors", visitors);
    writer.required("sessions", sessions);
    writer.required("views", views);
    writer.required("actions", actions);
    writer.required("attempts", attempts);
    writer.required("engine_ready", engine_ready);
    writer.required("path_confirmed", path_confirmed);
    return writer.take();
}

Metrics Metrics::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Metrics document;
    document.visitors = reader.required<std::int64_t>("visitors");
    document.sessions = reader.required<std::int64_t>("sessions");
    document.views = reader.required<std::int64_t>("views");
    document.actions = reader.required<std::int64_t>("actions");
    document.attempts = reader.required<std::int64_t>("attempts");
    document.engine_ready = reader.required<std::int64_t>("engine_ready");
    document.path_confirmed = reader.required<std::int64_t>("path_confirmed");
    reader.finish();
    return document;
}

Json Day::toJson() const {
    ObjectWriter writer;
    writer.required("date", date);
    writer.required("provisional", provisional);
    writer.required("metrics", metrics);
    return writer.take();
}

Day Day::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Day document;
    document.date = reader.required<std::string>("date");
    document.provisional = reader.required<bool>("provisional");
    document.metrics = reader.required<Metrics>("metrics");
    reader.finish();
    return document;
}

Json Breakdown::toJson() const {
    ObjectWriter writer;
    writer.required("key", key);
    writer.required("label", label);
    writer.required("visitors", visitors);
    writer.required("events", events);
    writer.required("actions", actions);
    writer.optional("version", version);
    writer.optional("build", build);
    writer.optional("channel", channel);
    writer.optional("target_platform", target_platform);
    writer.optional("target_architecture", target_architecture);
    writer.optional("browser_os", browser_os);
    writer.optional("action_id", action_id);
    writer.optional("control_state", control_state);
    writer.optional("screen_id", screen_id);
    writer.optional("onboarding_step", onboarding_step);
    return writer.take();
}

Breakdown Breakdown::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Breakdown document;
    document.key = reader.required<std::string>("key");
    document.label = reader.required<std::string>("label");
    document.visitors = reader.required<std::int64_t>("visitors");
    document.events = reader.required<std::int64_t>("events");
    document.actions = reader.required<std::int64_t>("actions");
    document.version = reader.optional<std::string>("version");
    document.build = reader.optional<std::string>("build");
    document.channel = reader.optional<std::string>("channel");
    document.target_platform = reader.optional<std::string>("target_platform");
    document.target_architecture = reader.optional<std::string>("target_architecture");
    document.browser_os = reader.optional<std::string>("browser_os");
    document.action_id = reader.optional<action_idPayload>("action_id");
    document.control_state = reader.optional<control_statePayload>("control_state");
    document.screen_id = reader.optional<screen_idPayload>("screen_id");
    document.onboarding_step = reader.optional<onboarding_stepPayload>("onboarding_step");
    reader.finish();
    return document;
}

Json Stage::toJson() const {
    ObjectWriter writer;
    writer.required("key", key);
    writer.required("label", label);
    writer.required("count", count);
    writer.required("rate", rate);
    return writer.take();
}

Stage Stage::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Stage document;
    document.key = reader.required<std::string>("key");
    document.label = reader.required<std::string>("label");
    document.count = reader.required<std::int64_t>("count");
    document.rate = reader.required<double>("rate");
    reader.finish();
    return document;
}

Json ActionReport::toJson() const {
    ObjectWriter writer;
    writer.required("attempts", attempts);
    writer.required("automatic_excluded", automatic_excluded);
    writer.required("late_outcomes", late_outcomes);
    writer.required("stages", stages);
    writer.required("outcomes", outcomes);
    writer.optional("duration_p50_ms", duration_p50_ms);
    writer.optional("duration_p90_ms", duration_p90_ms);
    return writer.take();
}

ActionReport ActionReport::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    ActionReport document;
    document.attempts = reader.required<std::int64_t>("attempts");
    document.automatic_excluded = reader.required<std::int64_t>("automatic_excluded");
    document.late_outcomes = reader.required<std::int64_t>("late_outcomes");
    document.stages = reader.required<std::vector<Stage>>("stages");
    document.outcomes = reader.required<std::vector<Stage>>("outcomes");
    document.duration_p50_ms = reader.optional<double>("duration_p50_ms");
    document.duration_p90_ms = reader.optional<double>("duration_p90_ms");
    reader.finish();
    return document;
}

Json Collection::toJson() const {
    ObjectWriter writer;
    writer.required("accepted", accepted);
    writer.required("duplicate", duplicate);
    writer.required("rejected", rejected);
    writer.required("late", late);
    writer.optional("last_received_at", last_received_at);
    writer.optional("last_accepted_at", last_accepted_at);
    return writer.take();
}

Collection Collection::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Collection document;
    document.accepted = reader.required<std::int64_t>("accepted");
    document.duplicate = reader.required<std::int64_t>("duplicate");
    document.rejected = reader.required<std::int64_t>("rejected");
    document.late = reader.required<std::int64_t>("late");
    document.last_received_at = reader.optional<std::string>("last_received_at");
    document.last_accepted_at = reader.optional<std::string>("last_accepted_at");
    reader.finish();
    return document;
}

Json Report::optionsPayload::toJson() const {
    ObjectWriter writer;
    writer.required("components", components);
    writer.required("releases", releases);
    writer.required("channels", channels);
    return writer.take();
}

Report::optionsPayload Report::optionsPayload::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Report::optionsPayload document;
    document.components = reader.required<std::vector<std::string>>("components");
    document.releases = reader.required<std::vector<Breakdown>>("releases");
    document.channels = reader.required<std::vector<std::string>>("channels");
    reader.finish();
    return document;
}

Json Report::toJson() const {
    ObjectWriter writer;
    writer.required("project", project);
    writer.required("platform", platform);
    writer.required("from", from);
    writer.required("to", to);
    writer.required("unit", unit);
    writer.required("metrics", metrics);
    writer.required("previous", previous);
    writer.required("days", days);
    writer.required("sources", sources);
    writer.required("pages", pages);
    writer.required("targets", targets);
    writer.required("goals", goals);
    writer.required("releases", releases);
    writer.required("channels", channels);
    writer.required("actions", actions);
    writer.required("collection", collection);
    writer.required("options", options);
    writer.required("comparison_complete", comparison_complete);
    writer.required("collection_started_at", collection_started_at);
    writer.required("breakdowns_limited", breakdowns_limited);
    writer.required("screens", screens);
    writer.required("onboarding", onboarding);
    return writer.take();
}

Report Report::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Report document;
    document.project = reader.required<std::string>("project");
    document.platform = reader.required<std::string>("platform");
    document.from = reader.required<std::string>("from");
    document.to = reader.required<std::string>("to");
    document.unit = reader.required<unitPayload>("unit");
    document.metrics = reader.required<Metrics>("metrics");
    document.previous = reader.required<Metrics>("previous");
    document.days = reader.required<std::vector<Day>>("days");
    document.sources = reader.required<std::vector<Breakdown>>("sources");
    document.pages = reader.required<std::vector<Breakdown>>("pages");
    document.targets = reader.required<std::vector<Breakdown>>("targets");
    document.goals = reader.required<std::vector<Breakdown>>("goals");
    document.releases = reader.required<std::vector<Breakdown>>("releases");
    document.channels = reader.required<std::vector<Breakdown>>("channels");
    document.actions = reader.required<ActionReport>("actions");
    document.collection = reader.required<Collection>("collection");
    document.options = reader.required<optionsPayload>("options");
    document.comparison_complete = reader.required<bool>("comparison_complete");
    document.collection_started_at = reader.required<std::string>("collection_started_at");
    document.breakdowns_limited = reader.required<bool>("breakdowns_limited");
    document.screens = reader.required<std::vector<Breakdown>>("screens");
    document.onboarding = reader.required<std::vector<Breakdown>>("onboarding");
    reader.finish();
    return document;
}

}  // namespace Tolvane::Components::Schemas
