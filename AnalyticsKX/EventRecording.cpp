// Turning one captured event into its records: sessions, the actions that
// span several events, and release changes.
#include "AnalyticsKX/EventQueue.h"

#include "api/Tolvane/DateTime.h"

namespace AnalyticsKX {

namespace {

// In seconds: half an hour without activity ends a session, and a clock set back by more than five
// minutes does too.
constexpr double kSessionGap = 1800;
constexpr double kClockStepBack = -300;
// 24 hours in milliseconds, the unit in which operationRecord() measures elapsed time.
constexpr std::int64_t kOperationLifetimeMs = 86'400'000;
// Kept in an operation's observed set beside the stage and outcome names and stored with it, so
// changing the text would reopen finished operations already in the journal.
constexpr const char* kTerminal = "terminal";

// Only these actions get a row in the operations journal; a start of another action is counted as
// rejected.
bool tracked(AnalyticsActionId action) {
    return action == AnalyticsActionId::vpnConnectionConnect || action == AnalyticsActionId::vpnConnectionDisconnect ||
           action == AnalyticsActionId::vpnUpdate;
}

}  // namespace

// Decides which session a record belongs to and returns the identity to stamp on it. A new
// session's own record is inserted here, ahead of the caller's, and takes a random id because the
// capture id belongs to the caller's record.
Context EventQueue::contextStep(Date now, bool activity) {
    const bool never = identity_.lastActivity == distantPast();
    bool newSession = never;
    // With the last activity at 10:00:00, activity at 10:29:59 stays in the session and 10:30:00
    // opens a new one; going backwards, 9:55:00 stays and 9:54:59 opens one. An event without
    // activity does not end a session.
    if (!never && activity) {
        double gap = secondsBetween(identity_.lastActivity, now);
        newSession = gap >= kSessionGap || gap < kClockStepBack;
    }
    if (newSession) identity_.session = platform::UUID::random();
    // Passive events do not move the time, so they cannot keep a session alive. The very first
    // event sets it in either case, or each later passive one would open a session again.
    if (activity || never) identity_.lastActivity = now;
    Context context{identity_.subject, identity_.session, configuration_.release};
    if (newSession) insert(makeRecord(platform::UUID::random(), AnalyticsEventName::sessionStarted, context, now), now);
    return context;
}

// Fills the fields shared by all records; the caller adds those of its event. Subject, session and
// release come from the context passed in, which for a running operation is the one saved at its
// start.
CapturedEvent EventQueue::makeRecord(const platform::UUID& eventId, AnalyticsEventName name, const Context& context,
                                     Date now) const {
    CapturedEvent record;
    record.schemaVersion = 1;
    record.eventId = eventId.toLowerString();
    record.project = configuration_.project;
    record.environment = configuration_.environment;
    record.component =
        configuration_.platform == AnalyticsPlatform::ios ? AnalyticsComponent::ios : AnalyticsComponent::desktop;
    record.platform = configuration_.platform;
    record.subjectId = context.subject.toLowerString();
    record.sessionId = context.session.toLowerString();
    record.occurredAt = Tolvane::formatInternetDateTime(now, Tolvane::FractionalSeconds::milliseconds);
    record.appVersion = context.release.version;
    record.appBuild = context.release.build;
    record.releaseChannel = context.release.channel;
    record.sdkVersion = AnalyticsSdkVersion::v010;
    record.eventName = name;
    return record;
}

// Picks the branch for the event's kind, which inserts its records and updates sessions,
// operations and counters. insert() may drop a record at the caps without an error, and the other
// changes still stand.
void EventQueue::record(const AnalyticsEvent& event, const platform::UUID& captureId, Date now, bool active,
                        const std::optional<AnalyticsRelease>& expectedRelease) {
    // Viewing a screen counts as activity only when active is set, while using a control always
    // does.
    if (const auto* screen = event.as<AnalyticsEvent::ScreenViewed>()) {
        Context context = contextStep(now, active);
        CapturedEvent record = makeRecord(captureId, AnalyticsEventName::screenViewed, context, now);
        record.screenId = screen->screen;
        insert(record, now);
    } else if (const auto* onboarding = event.as<AnalyticsEvent::OnboardingViewed>()) {
        Context context = contextStep(now, active);
        CapturedEvent record = makeRecord(captureId, AnalyticsEventName::screenViewed, context, now);
        record.screenId = AnalyticsScreenId::onboarding;
        record.onboardingStep = onboarding->step;
        insert(record, now);
    } else if (const auto* changed = event.as<AnalyticsEvent::ControlChanged>()) {
        Context context = contextStep(now, true);
        CapturedEvent record = makeRecord(captureId, AnalyticsEventName::controlActivated, context, now);
        record.actionId = changed->action;
        record.placement = changed->placement;
        record.controlState = changed->state;
        record.screenId = changed->screen;
        insert(record, now);
    } else if (const auto* activated = event.as<AnalyticsEvent::ControlActivated>()) {
        Context context = contextStep(now, true);
        CapturedEvent record = makeRecord(captureId, AnalyticsEventName::controlActivated, context, now);
        record.actionId = activated->action;
        record.placement = activated->placement;
        insert(record, now);
    } else if (const auto* started = event.as<AnalyticsEvent::ActionStarted>()) {
        if (!tracked(started->action)) {
            identity_.diagnostics.rejected += 1;
        } else if (!operation(started->operation)) {
            // Reached only for an id not yet in the journal; a repeated start is ignored without
            // being counted. A user trigger counts as activity even when active is false.
            Context context = contextStep(now, started->trigger == AnalyticsTrigger::user || active);
            // Stored with nothing observed yet. The later stages and the completion find their
            // context, action and trigger through this row.
            storeOperation(started->operation,
                           Operation{context, now, started->action, started->trigger, {}, expectedRelease});
            CapturedEvent record = makeRecord(captureId, AnalyticsEventName::actionStarted, context, now);
            record.operationId = started->operation.value.toLowerString();
            record.actionId = started->action;
            record.trigger = started->trigger;
            insert(record, now);
        }
    } else if (const auto* accepted = event.as<AnalyticsEvent::ActionAccepted>()) {
        operationRecord(accepted->operation, captureId, AnalyticsStage::commandAccepted, std::nullopt, std::nullopt,
                        now);
    } else if (const auto* observed = event.as<AnalyticsEvent::ConnectionObserved>()) {
        // Acceptance has its own event above; here it would be recorded with a succeeded outcome.
        if (observed->stage == AnalyticsStage::commandAccepted) {
            identity_.diagnostics.rejected += 1;
        } else {
            operationRecord(observed->operation, captureId, observed->stage, AnalyticsOutcome::succeeded, std::nullopt,
                            now);
        }
    } else if (const auto* completed = event.as<AnalyticsEvent::ActionCompleted>()) {
        operationRecord(completed->operation, captureId, std::nullopt, completed->outcome, completed->failure, now);
    } else if (event.as<AnalyticsEvent::ReleaseObserved>()) {
        recordRelease(captureId, now, active);
    }
    // Sessions, activity times and counters were changed in memory only, so they are stored here,
    // in the same transaction as the records they belong to.
    writeIdentity();
}

void EventQueue::recordRelease(const platform::UUID& captureId, Date now, bool active) {
    Context context = contextStep(now, active);
    // A missing entry, as on a first run or after a reset, counts as a changed release.
    auto stored = readEntry("release");
    bool unchanged = stored && AnalyticsRelease::fromJson(*stored, "release") == configuration_.release;
    if (!unchanged) {
        insert(makeRecord(captureId, AnalyticsEventName::releaseObserved, context, now), now);
        writeEntry("release", configuration_.release.toJson());
    }

    // An update started before this run completes once its expected release runs.
    for (const auto& row : database().execute("SELECT id,payload FROM operations")) {
        if (row.size() < 2 || !row[0] || !row[1]) continue;
        auto uuid = platform::UUID::fromString(*row[0]);
        if (!uuid) continue;
        Operation pending = Operation::fromJson(Tolvane::parseDocument(*row[1]));
        // An operation that carries no expected release never matches, because an empty optional
        // is unequal to any release.
        if (pending.action == AnalyticsActionId::vpnUpdate && pending.expectedRelease == configuration_.release &&
            !pending.observed.contains(kTerminal)) {
            // The capture id may already belong to the release record above, so this one takes a
            // random id.
            operationRecord(AnalyticsOperationID{*uuid}, platform::UUID::random(), std::nullopt,
                            AnalyticsOutcome::succeeded, std::nullopt, now);
            break;
        }
    }
}

// Adds one step to a stored operation. Unknown, finished, out-of-time and repeated steps are
// dropped silently; a combination of stage, outcome and failure that makes no sense is counted as
// rejected. It does not touch the current session.
void EventQueue::operationRecord(const AnalyticsOperationID& id, const platform::UUID& eventId,
                                 std::optional<AnalyticsStage> stage, std::optional<AnalyticsOutcome> outcome,
                                 std::optional<AnalyticsFailureCategory> failure, Date now) {
    auto found = operation(id);
    if (!found) return;
    Operation current = *found;
    if (current.context.subject != identity_.subject) return;  // the identity was reset since
    if (current.observed.contains(kTerminal)) return;

    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - current.started).count();
    // Both ends are allowed: a step exactly 24 hours after the start is recorded, one a
    // millisecond later is not. A negative time means the clock went back past the start.
    if (elapsed < 0 || elapsed > kOperationLifetimeMs) return;

    const bool connect = current.action == AnalyticsActionId::vpnConnectionConnect;
    bool refused = false;
    // Stages other than acceptance belong to connecting only.
    if (stage && *stage != AnalyticsStage::commandAccepted && !connect) refused = true;
    if (outcome == AnalyticsOutcome::succeeded) {
        // A successful connect must name the stage it reached, and no success may carry a failure
        // category. Below, a category without a failed outcome is refused as well.
        if ((!stage && connect) || failure) refused = true;
    } else if (failure && outcome != AnalyticsOutcome::failed) {
        refused = true;
    }
    if (refused) {
        identity_.diagnostics.rejected += 1;
        return;
    }

    // The stage names the step when there is one, so a connect can record several successes, one
    // per stage, but each stage once. Without a stage there must be an outcome.
    std::string key = stage ? std::string(wireValue(*stage)) : std::string(wireValue(*outcome));
    if (current.observed.contains(key)) return;
    current.observed.insert(key);
    // A connect ends at vpnPathConfirmed, while the other actions end with their first success. A
    // failure or cancellation ends any of them, and later steps are then ignored.
    if (stage == AnalyticsStage::vpnPathConfirmed || outcome == AnalyticsOutcome::failed ||
        outcome == AnalyticsOutcome::cancelled || (outcome == AnalyticsOutcome::succeeded && !connect)) {
        current.observed.insert(kTerminal);
    }

    // The name also sets the eviction class in insert(): completions rank above acceptances and
    // are displaced after them.
    AnalyticsEventName name = stage == AnalyticsStage::commandAccepted ? AnalyticsEventName::actionAccepted
                                                                       : AnalyticsEventName::actionCompleted;
    CapturedEvent record = makeRecord(eventId, name, current.context, now);
    record.operationId = id.value.toLowerString();
    record.actionId = current.action;
    record.trigger = current.trigger;
    record.stage = stage;
    record.outcome = outcome;
    record.failureCategory = failure;
    record.durationMs = elapsed;
    insert(record, now);
    // Stored even if insert() dropped the record, so the same step is not tried again. The start
    // time is unchanged, which keeps the operation's place in the order of removal.
    storeOperation(id, current);
}

}  // namespace AnalyticsKX
