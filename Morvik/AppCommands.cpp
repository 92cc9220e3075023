// The coordinator's commands: the action run and its failure handling, the
// dispatch over the 33 operations, connect and disconnect, and the analytics
// wiring.
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AnalyticsKX/HostConfiguration.h"
#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/NativeError.h"
#include "Morvik/TaskContext.h"
#include "Morvik/Utf8Text.h"
#include "ambrel/vpn_client.h"
#include "platform/UUID.h"

namespace Morvik {

namespace {

using Op = HostAction::Operation;

// Commands that the rest of the host builds. Until they are wired here they
// answer that the service is not there, never a silent success.
[[noreturn]] void unavailable() { throw NativeException(NativeError::serviceUnavailable); }

}  // namespace

// ---- the action run

asio::awaitable<void> AppCoordinator::runAction(HostAction action) {
    // The old error goes first, so that a value found in state.error after the run belongs to this
    // run.
    state.error.reset();
    actionError.reset();
    // The ID comes from the current task's context when it carries one, so the log records join up
    // with the caller's; otherwise a random UUID ties the start record to the finish record.
    auto context = TaskContext::current();
    const std::string operationID =
        context && context->operationID ? *context->operationID : platform::UUID::random().toString();
    const std::string name(toString(action.operation));
    const auto started = monotonicClock_->now();
    {
        Brisko::DiagnosticFields fields;
        fields.action = name;
        fields.operationID = operationID;
        Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::operationStarted, fields);
    }
    // The exception is parked in a pointer because C++ forbids co_await inside a catch handler,
    // and handleFailure has to be awaited. The same pattern recurs in the other coroutines here.
    std::exception_ptr failure;
    try {
        // perform takes the action by value and may move from its copy. This coroutine still reads
        // the operation and the automatic flag afterwards, so the copy must stay a copy.
        auto performing = perform(action);
        co_await std::move(performing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto handling = handleFailure(failure);
        co_await std::move(handling);
        // actionError repeats the code for actions that the user started. An action marked
        // automatic leaves it empty and shows its failure in state.error alone; a missing flag
        // counts as not automatic.
        if (!action.automatic.value_or(false)) actionError = state.error;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(monotonicClock_->now() - started);
    {
        Brisko::DiagnosticFields fields;
        fields.action = name;
        // The code is read from state.error after the failure handling, not from the exception, so
        // the reset that handleFailure does for a cancelled action carries over to the log.
        if (state.error) fields.code = *state.error;
        fields.operationID = operationID;
        fields.durationMs = elapsed.count();
        Brisko::DiagnosticLog::shared().record(Brisko::DiagnosticEvent::operationFinished, fields);
    }
    // The flush follows the finish record, so that this record is part of what gets written out
    // before the app goes away.
    if (action.operation == Op::quit || action.operation == Op::uninstall) Brisko::DiagnosticLog::shared().flush();
}

asio::awaitable<void> AppCoordinator::handleFailure(std::exception_ptr failure) {
    const std::string code = errorCode(failure);
    if (code == "cancelled") {
        state.error.reset();
    } else {
        state.error = code;
    }
    // The C library decides by code whether the session is lost. Each step below that may throw
    // has its own try, so a helper that does not answer or a session that will not clear cannot
    // keep the account's fields alive. The fields are reset one by one because resetAccountState
    // would also wipe state.error, which was set just above.
    if (vpn_client_invalidates_session(code.c_str())) {
        try {
            auto disconnecting = disconnectReleasingProtection();
            co_await std::move(disconnecting);
        } catch (...) {}
        analytics->resetIdentity();
        try {
            auto clearing = login->clearSession();
            co_await std::move(clearing);
        } catch (...) {}
        // With the credential and the api gone, a later connectTunnel stops at its first gate with
        // signInRequired.
        credential.reset();
        api.reset();
        pendingKillSwitchAccount.reset();
        state.username.reset();
        state.access.reset();
        state.grantExpiresAt.reset();
        state.deviceLimit.reset();
        state.siteFinding.reset();
        state.deviceID.reset();
        state.devices.clear();
        // Both wishes to be connected are dropped, so that neither a retry nor a finished update
        // counts on an account that is no longer there. If saving fails, the values in memory
        // still hold for this run.
        preferences.desiredConnected = false;
        preferences.resumeAfterUpdate.reset();
        try {
            savePreferences();
        } catch (...) {}
    }
    // The phase is worked out last, from the fields as the steps above left them, and on the
    // cancelled path too.
    updatePhase();
}

// Each case ends in its own co_return, so control reaches the end of the switch only for a value
// that no case names. The action is a by-value parameter and lives in the coroutine's frame, which
// lets the cases move it into the longer commands and still be valid across their waits.
asio::awaitable<void> AppCoordinator::perform(HostAction action) {
    switch (action.operation) {
        case Op::status:
        case Op::analyticsView:
        case Op::analyticsInteraction:
        case Op::reopenSignIn:
        case Op::dismissRoutingNotice:
        case Op::restartComputer:
            // These need no work from the coordinator, yet they still pass through runAction,
            // which clears the previous error and logs a start and a finish.
            co_return;
        case Op::connect: {
            // A connect command restarts the back-off, so a long delay built up by earlier
            // failures does not carry over into the retries that follow this attempt.
            retryDelay = initialRetryDelay;
            std::optional<platform::UUID> device;
            if (identity) device = identity->id;
            // Both must agree before the command counts as already done: the network side reports
            // a tunnel ready for this device, and the phase says connected. If just one holds, a
            // fresh attempt is made.
            if (network->isTunnelReady(device) && state.phase == HostPhase::connected) co_return;
            auto attempt = connect();
            co_await std::move(attempt);
            co_return;
        }
        case Op::disconnect: {
            // The wish is withdrawn and saved before the tunnel comes down. A disconnect that
            // fails therefore does not leave a stored wish to connect; a save that throws ends the
            // command before the tunnel is touched.
            preferences.desiredConnected = false;
            preferences.resumeAfterUpdate.reset();
            savePreferences();
            state.phase = HostPhase::disconnecting;
            auto stopping = disconnectReleasingProtection();
            co_await std::move(stopping);
            updatePhase();
            co_return;
        }
        case Op::quit: {
            // Unlike the disconnect command, quit leaves desiredConnected and resumeAfterUpdate as
            // they are, so the stored wish outlasts the process. The ticker is cancelled after the
            // tunnel and the filter have been dealt with.
            auto stopping = disconnectReleasingProtection();
            co_await std::move(stopping);
            if (ticker) ticker->cancel();
            endSupervisionActivity();
            updatePhase();
            co_return;
        }
        case Op::cancelOnboarding: {
            // Drops the wish to connect but stops no tunnel; updatePhase then works out where the
            // host stands.
            preferences.desiredConnected = false;
            preferences.resumeAfterUpdate.reset();
            savePreferences();
            updatePhase();
            co_return;
        }
        case Op::cancelSignIn:
            // Admission has already cancelled the sign-in it supersedes.
            updatePhase();
            co_return;
        case Op::setup: {
            auto installing = setupHelper();
            co_await std::move(installing);
            co_return;
        }
        case Op::uninstall: {
            auto removing = uninstallApp();
            co_await std::move(removing);
            co_return;
        }
        case Op::openBilling:
            openBilling();
            co_return;
        case Op::openSystemSettings:
            // This desktop has no pane for login items: the setting is the
            // app's own switch.
            co_return;
        case Op::checkUpdates: {
            auto checking = checkForUpdate();
            co_await std::move(checking);
            co_return;
        }
        case Op::update: {
            auto staging = stageUpdate();
            co_await std::move(staging);
            co_return;
        }
        case Op::appAdd:
        case Op::appRemove:
        case Op::siteAdd:
        case Op::siteRemove:
        case Op::siteManaged:
        case Op::siteOpen:
        case Op::countryRouting: {
            // The routing commands share one handler, which gets the whole action and so can tell
            // them apart by its operation.
            auto changing = changeRouting(std::move(action));
            co_await std::move(changing);
            co_return;
        }
        case Op::siteCheck: {
            auto checking = siteCheck(std::move(action));
            co_await std::move(checking);
            co_return;
        }
        case Op::settings: {
            auto changing = changeSettings(std::move(action));
            co_await std::move(changing);
            co_return;
        }
        case Op::signOut: {
            auto signingOut = signOut();
            co_await std::move(signingOut);
            co_return;
        }
        case Op::devices: {
            auto refreshing = refreshDevices();
            co_await std::move(refreshing);
            co_return;
        }
        case Op::revoke: {
            auto revoking = revoke(action.deviceID);
            co_await std::move(revoking);
            co_return;
        }
        case Op::signIn: {
            // Signing in and switching account run the same method; the flag is the one thing that
            // differs between the two calls.
            auto signingIn = signIn(std::move(action), false);
            co_await std::move(signingIn);
            co_return;
        }
        case Op::switchAccount: {
            auto switching = signIn(std::move(action), true);
            co_await std::move(switching);
            co_return;
        }
        case Op::admit: {
            auto admitting = admit();
            co_await std::move(admitting);
            co_return;
        }
        case Op::redeemPromo: {
            auto redeeming = redeemPromo(std::move(action));
            co_await std::move(redeeming);
            co_return;
        }
    }
    // Reached for an operation value without a case. The exception travels through runAction like
    // other failures, so the host gets an error code.
    unavailable();
}

// ---- connect and disconnect

asio::awaitable<void> AppCoordinator::connect() {
    // This ID links the events of one attempt: started here, accepted from the callback, then
    // either the observed connection or the failure.
    const auto operation = captureActionStarted(AnalyticsKX::AnalyticsActionId::vpnConnectionConnect);
    std::exception_ptr failure;
    try {
        // connectTunnel calls this once its account and set-up gates are passed. An attempt
        // refused earlier thus shows up as started and failed, with no accepted event between
        // them. The ID is captured by value, so the callback does not refer to this frame for it.
        std::function<void()> accepted = [this, operation] { captureActionAccepted(operation); };
        auto attempt = login->connectTunnel(*this, std::move(accepted));
        co_await std::move(attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        analytics->capture(
            AnalyticsKX::AnalyticsEvent::ConnectionObserved{operation, AnalyticsKX::AnalyticsStage::engineReady});
        co_return;
    }
    // The present delay sets the time of the next try, and just then is it advanced for the
    // failure after that. With a delay of 5 at second 1000, the next try is due at 1005, and the
    // library's successor of 5 applies to the following failure. The cast drops a fraction of a
    // second.
    nextReconnect = wallClock_->seconds() + static_cast<std::int64_t>(retryDelay);
    retryDelay = vpn_client_next_retry_delay(retryDelay);
    captureActionFailed(operation, failure);
    // The failure goes on to the caller after the bookkeeping; when that is runAction,
    // handleFailure sets the error code.
    std::rethrow_exception(failure);
}

// Stops the tunnel through the tracked disconnect, then turns the filter off, and reports a tunnel
// failure at the very end. The order matters to callers: when this throws the tunnel's failure,
// the filter has already been turned off.
asio::awaitable<void> AppCoordinator::disconnectReleasingProtection() {
    std::exception_ptr failure;
    try {
        auto tracked = login->disconnectTracked(*this);
        co_await std::move(tracked);
    } catch (...) {
        failure = std::current_exception();
    }
    // The filter goes off whatever the helper said; its own failure wins.
    auto filter = setup->setFilterEnabled(false);
    co_await std::move(filter);
    // Reached once the filter call has returned without throwing. Where no extension is bundled
    // and protection was not known to be on, the field keeps its value, so an unknown state is not
    // turned into a definite off.
    if (setup->extensionBundled() || state.protectionActive == true) state.protectionActive = false;
    if (failure) std::rethrow_exception(failure);
}

// Clears what the host shows about the account, in memory alone. Credential, api, identity and
// preferences stay untouched and nothing is disconnected or saved, so a caller that ends a session
// has to do those steps itself.
void AppCoordinator::resetAccountState() {
    state.phase = HostPhase::signedOut;
    state.username.reset();
    state.access.reset();
    state.grantExpiresAt.reset();
    state.deviceLimit.reset();
    state.pendingPromo.reset();
    state.error.reset();
    state.siteFinding.reset();
    state.statisticsAvailable = false;
    state.receivedBytes = 0;
    state.sentBytes = 0;
    state.connectedSince.reset();
    state.activeTransport = EncodedNull<std::string>();
    state.connectingStage = EncodedNull<std::string>();
    state.devices.clear();
    state.deviceID.reset();
    // The coordinator keeps a connectedSince of its own beside the one in state; the two are
    // cleared together so that they cannot disagree.
    connectedSince.reset();
    lastAccountCheck = 0;
}

namespace {

// Unicode's White_Space: the space separators (no-break spaces among them),
// the line and paragraph separators, and the blank controls with NEL. GLib's
// test leaves out the vertical tab and NEL, which White_Space holds.
bool promoBlank(gunichar c) { return c == 0x0B || c == 0x85 || g_unichar_isspace(c) != FALSE; }

}  // namespace

// Trims blanks from both ends, upper-cases and then checks the result, so what comes back is 6 to
// 64 characters from A-Z, 0-9, "_" and "-". For example, " abc-123 " becomes "ABC-123". Everything
// else ends in a promo_format exception; the method does not return an empty string.
std::string AppCoordinator::normalizePromoCode(std::string_view code) {
    // The lambda throws but is declared to return a string, so that it can stand in a return
    // statement.
    const auto refuse = []() -> std::string { throw ControlException(ControlFailure::promo_format); };
    // This check has to come first: GLib's character functions below assume valid UTF-8 and could
    // step past the end of broken text.
    if (!isValidUtf8(code)) return refuse();
    const gchar* begin = code.data();
    const gchar* end = code.data() + code.size();
    while (begin < end && promoBlank(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // Going backwards, g_utf8_prev_char steps over whole characters, so a trailing no-break space,
    // two bytes long, goes as one. Text made of blanks alone leaves begin equal to end, and the
    // length check then refuses the empty result.
    while (end > begin) {
        const gchar* last = g_utf8_prev_char(end);
        if (!promoBlank(g_utf8_get_char(last))) break;
        end = last;
    }
    // Full Unicode upper-casing ("ſ" and "ı" become ASCII capitals, "ß"
    // becomes "SS"), character by character so that the process's locale
    // never matters: ASCII by hand (a Turkish locale would map "i" to "İ"),
    // every other character through GLib, whose special rules need a
    // neighbour or the Turkish "i" to differ between locales.
    std::string text;
    for (const gchar* p = begin; p < end; p = g_utf8_next_char(p)) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            text.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : static_cast<char>(byte));
            continue;
        }
        const gchar* next = g_utf8_next_char(p);
        // g_utf8_strup returns a newly allocated string, which the unique_ptr releases with
        // g_free.
        std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(p, next - p), g_free);
        if (upper) text += upper.get();
    }
    // The length is taken after upper-casing and in bytes. "abcdß" has five characters but becomes
    // "ABCDSS", six bytes, and passes. For a code that is accepted, bytes and characters are the
    // same number, because the loop below lets ASCII alone through.
    if (text.size() < 6 || text.size() > 64) return refuse();
    // Catches what trimming and upper-casing leave behind: the blank inside "ABC 123" or the "É"
    // made from "é" is refused here.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_' || byte == '-'))
            return refuse();
    }
    return text;
}

// ---- analytics wiring

std::shared_ptr<AnalyticsKX::AnalyticsClient> AppCoordinator::makeAnalyticsClient(const std::filesystem::path& home) {
    auto configuration =
        AnalyticsKX::makeHostConfiguration(home, Brisko::Brand::bundleId, std::string(Brisko::Brand::version));
    auto client = std::make_shared<AnalyticsKX::AnalyticsClient>(configuration);
    // Set before the client is handed out, so its holders get it in the inactive state until
    // something marks the application active.
    client->setApplicationActive(false);
    return client;
}

// Both arguments are wire texts from outside the analytics types. A missing or unknown screen is
// dropped without an error, so a bad name costs one event and does not disturb the caller.
void AppCoordinator::captureScreenView(const std::optional<std::string>& screen,
                                       const std::optional<std::string>& onboardingStep) {
    using namespace AnalyticsKX;
    if (!screen) return;
    const auto id = parseWire<AnalyticsScreenId>(*screen);
    if (!id) return;
    // Onboarding with a known step is reported as that step instead of as a screen view. With no
    // step, or one that does not parse, it falls through and counts as a plain view of the
    // onboarding screen.
    if (*id == AnalyticsScreenId::onboarding && onboardingStep) {
        if (const auto step = parseWire<AnalyticsOnboardingStep>(*onboardingStep)) {
            analytics->capture(AnalyticsEvent::OnboardingViewed{*step});
            return;
        }
    }
    analytics->capture(AnalyticsEvent::ScreenViewed{*id});
}

// Checks the action, placement, state and screen as one combination and sends an event just when
// they fit together. A combination that does not fit is dropped silently, since this has no way to
// report back.
void AppCoordinator::captureControlChange(const HostAction& action) {
    using namespace AnalyticsKX;
    if (!action.analyticsAction || !action.analyticsPlacement) return;
    const auto id = parseWire<AnalyticsActionId>(*action.analyticsAction);
    if (!id) return;
    const auto placement = parseWire<AnalyticsPlacement>(*action.analyticsPlacement);
    if (!placement || (*placement != AnalyticsPlacement::connection && *placement != AnalyticsPlacement::settings &&
                       *placement != AnalyticsPlacement::account && *placement != AnalyticsPlacement::onboarding)) {
        return;
    }
    std::optional<AnalyticsControlState> controlState;
    // The match is exact: a text such as "ON" leaves the state empty, just as a missing one does.
    if (action.analyticsState == "on") controlState = AnalyticsControlState::on;
    if (action.analyticsState == "off") controlState = AnalyticsControlState::off;
    std::optional<AnalyticsScreenId> screen;
    if (action.screen) screen = parseWire<AnalyticsScreenId>(*action.screen);
    const bool toggle = *id == AnalyticsActionId::vpnRoutingToggle || *id == AnalyticsActionId::vpnTrafficSpeedToggle;
    // A toggle must come with a state and other controls must come without one. A routing toggle
    // lacking "on" or "off" is dropped, and so is a tab selection that carries "on".
    if (toggle != controlState.has_value()) return;
    // Selecting a tab needs a screen from this list. Other controls must not name a known screen;
    // a text that did not parse above counts as no screen and does not block them.
    if (*id == AnalyticsActionId::vpnTabSelect) {
        static constexpr AnalyticsScreenId tabs[] = {AnalyticsScreenId::account, AnalyticsScreenId::general,
                                                     AnalyticsScreenId::routing, AnalyticsScreenId::updates,
                                                     AnalyticsScreenId::agents,  AnalyticsScreenId::support};
        if (!screen || std::find(std::begin(tabs), std::end(tabs), *screen) == std::end(tabs)) return;
    } else if (screen) {
        return;
    }
    analytics->capture(AnalyticsEvent::ControlChanged{*id, *placement, controlState, screen});
}

// Opens an attempt's event chain and returns the ID that the accepted, completed and observed
// events must repeat.
AnalyticsKX::AnalyticsOperationID AppCoordinator::captureActionStarted(AnalyticsKX::AnalyticsActionId action) {
    using namespace AnalyticsKX;
    AnalyticsOperationID operation{platform::UUID::random()};
    const auto current = currentOperation();
    // The trigger is the user when the command now running is the very one the action stands for.
    // A disconnect made on the way to quitting does not match Op::disconnect and so counts as
    // automatic.
    const bool user = (action == AnalyticsActionId::vpnConnectionConnect && current == Op::connect) ||
                      (action == AnalyticsActionId::vpnConnectionDisconnect && current == Op::disconnect);
    analytics->capture(
        AnalyticsEvent::ActionStarted{operation, action, user ? AnalyticsTrigger::user : AnalyticsTrigger::automatic});
    return operation;
}

void AppCoordinator::captureActionAccepted(const AnalyticsKX::AnalyticsOperationID& operation) {
    analytics->capture(AnalyticsKX::AnalyticsEvent::ActionAccepted{operation});
}

// Closes the chain of an attempt that did not succeed. A cancellation is an outcome of its own and
// carries no failure category, which keeps it out of the failures.
void AppCoordinator::captureActionFailed(const AnalyticsKX::AnalyticsOperationID& operation,
                                         const std::exception_ptr& error) {
    using namespace AnalyticsKX;
    const std::string code = errorCode(error);
    if (code == "cancelled") {
        analytics->capture(AnalyticsEvent::ActionCompleted{operation, AnalyticsOutcome::cancelled, std::nullopt});
        return;
    }
    // Codes outside the lists below, "busy" for one, keep this default.
    AnalyticsFailureCategory category = AnalyticsFailureCategory::unknown;
    if (code == "signInRequired" || code == "unauthorized" || code == "forbidden") {
        category = AnalyticsFailureCategory::authentication;
    } else if (code == "setupRequired" || code == "approvalRequired") {
        category = AnalyticsFailureCategory::permission;
    } else if (code == "networkUnavailable" || code == "unavailable") {
        category = AnalyticsFailureCategory::network;
    }
    analytics->capture(AnalyticsEvent::ActionCompleted{operation, AnalyticsOutcome::failed, category});
}

}  // namespace Morvik
