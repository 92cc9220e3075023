/*
 * Defines the words an analytics event may use and the typed event built from them, then gives
 * each enum a table of wire texts. Host code builds an AnalyticsEvent from one payload case;
 * wireValue and parseWire turn single words into text and back. The tables sit in namespace
 * Tolvane because they specialize its EnumTable, and they have to follow the enums they name.
 * StoredEventText.cpp checks stored texts against these same words, so dropping or respelling one
 * makes stored events that use it fail that check.
 */
#pragma once
// The closed vocabulary of analytics events, shared by a family of products,
// and the typed event that host code hands to the client. Each word has one
// fixed ASCII wire value; parsing matches the whole text, case-sensitively.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/Tolvane/Coding.h"
#include "platform/UUID.h"

namespace AnalyticsKX {

// The wire texts of these projects are also the first part of the action texts, as in "vpn.update"
// and "tarnwick.practice.start".
enum class AnalyticsProject { vpn, tarnwick, mossgrove };
enum class AnalyticsEnvironment { production, qa };
// Component and platform are separate members of a stored event, and ios is a word of both. As
// scoped enums the two cannot be mixed up in code.
enum class AnalyticsComponent { website, desktop, extension, ios };
enum class AnalyticsPlatform { web, macos, windows, chrome, ios, android };
// A stored event must have a release channel: null or a missing member is refused, while unknown
// is a word like the others.
enum class AnalyticsReleaseChannel { stable, beta, development, unknown };
// The case numbers stay out of stored events. Those hold the wire words, and a number in place of
// a word fails the stored text check.
enum class AnalyticsScreenId {
    connection,
    settings,
    account,
    onboarding,
    general,
    routing,
    updates,
    agents,
    support,
    home,
    practice,
    paywall,
    entry,
    history
};
enum class AnalyticsTrigger { user, automatic };
enum class AnalyticsOutcome { succeeded, failed, cancelled };
// The category is optional in a stored event, so unknown and no category at all are two different
// records.
enum class AnalyticsFailureCategory { network, permission, authentication, unavailable, unknown };
// The words of AnalyticsPlatform without web. The numbers do not line up (macos is 0 here and 1
// there), so a cast between the two would give the wrong word.
enum class AnalyticsTargetPlatform { macos, windows, chrome, ios, android };
enum class AnalyticsTargetArchitecture { universal, arm64, x64, unknown };
// A caller has to choose other itself. Parsing does not fall back to it: "newsletter" gives
// nothing.
enum class AnalyticsSource { direct, yandex, google, telegram, github, reddit, other };
// Shares connection, settings, account, onboarding, practice and entry with AnalyticsScreenId. The
// two are read through separate tables, so "hero" is a placement and not a screen.
enum class AnalyticsPlacement {
    hero,
    download,
    plans,
    billing,
    redeem,
    footer,
    connection,
    settings,
    account,
    onboarding,
    practice,
    entry
};
enum class AnalyticsPlan { monthly, annual };
// Unlike the two platform enums it has linux and other, and it has neither chrome nor web.
enum class AnalyticsBrowserOs { macos, windows, ios, android, linux, other };
// Optional in ControlChanged, where having no state is distinct from off.
enum class AnalyticsControlState { on, off };
// The version is itself a word, so a new version needs a new case and table row. The earlier row
// has to stay for as long as events stored with it may still be read.
enum class AnalyticsSdkVersion { v010 };
// There are eight names for nine payload cases, so the position of a case in Payload cannot serve
// as a name. pageViewed and sessionStarted have no payload case called the same; OnboardingViewed,
// ControlChanged and ConnectionObserved have no event name called the same.
enum class AnalyticsEventName {
    pageViewed,
    screenViewed,
    sessionStarted,
    controlActivated,
    actionStarted,
    actionAccepted,
    actionCompleted,
    releaseObserved
};
// One list serves all projects: 20 vpn actions and one each for tarnwick and mossgrove. The type
// itself does not tie an action to the project of the client that uses it.
enum class AnalyticsActionId {
    vpnDownload,
    vpnPlan,
    vpnSignIn,
    vpnSupport,
    vpnConnectionConnect,
    vpnConnectionDisconnect,
    vpnUpdate,
    vpnRoutingToggle,
    vpnTrafficSpeedToggle,
    vpnRoutingExceptionAdd,
    vpnRoutingExceptionSave,
    vpnRoutingExceptionToggle,
    vpnTabSelect,
    vpnSupportTelegram,
    vpnSupportCopyUsername,
    vpnViewClose,
    vpnOnboardingContinue,
    vpnOnboardingCheckAccess,
    vpnOnboardingFinish,
    vpnOnboardingDismiss,
    tarnwickPracticeStart,
    mossgroveEntrySave
};
enum class AnalyticsRouteId { home, homeEn, chrome, chromeEn, billing, redeem, notFound };
// The same seven words as AnalyticsRouteId under a type of its own. A stored event keeps them
// apart as route_id and landing_route_id, and the separate types make the compiler catch a mix-up.
// A route meant for both has to be added to both lists.
enum class AnalyticsLandingRouteId { home, homeEn, chrome, chromeEn, billing, redeem, notFound };
// A ConnectionObserved carries one stage, so reporting several stages takes several events with
// the same operation.
enum class AnalyticsStage { commandAccepted, osTunnelConnected, engineReady, vpnPathConfirmed };
enum class AnalyticsOnboardingStep {
    welcome,
    signIn,
    access,
    setup,
    approval,
    restartRequired,
    update,
    connect,
    connecting,
    ready,
    connectionFailed,
    unavailable
};

// The wire value of a word and its reverse; the case name is never accepted
// where it differs from the wire value ("homeEn" gives nothing, "home_en" gives homeEn).
template <Tolvane::WireEnum E>
constexpr std::string_view wireValue(E value) {
    // The text comes from the type's table further down, not from the case name: notFound gives
    // "not_found".
    return Tolvane::rawValue(value);
}
// An empty result says that the text is no word of E. It may still be a word of another enum:
// "billing" is a placement and a route but not a screen.
template <Tolvane::WireEnum E>
constexpr std::optional<E> parseWire(std::string_view text) {
    return Tolvane::fromRawValue<E>(text);
}
using Tolvane::allCases;

// Ties the events of one user action together.
struct AnalyticsOperationID {
    // The identifier is all there is to an operation, so two values with the same UUID count as
    // the same operation.
    platform::UUID value;

    // {"value": "<UUID in its upper-case text form>"}
    Tolvane::Json toJson() const;
    static AnalyticsOperationID fromJson(const Tolvane::Json& value, const std::string& path = "");

    bool operator==(const AnalyticsOperationID&) const = default;
    // Orders by the UUID, which lets an operation serve as the key of an ordered container.
    auto operator<=>(const AnalyticsOperationID&) const = default;
};

// One event as host code captures it.
struct AnalyticsEvent {
    struct ScreenViewed {
        AnalyticsScreenId screen;
        bool operator==(const ScreenViewed&) const = default;
    };
    struct OnboardingViewed {
        AnalyticsOnboardingStep step;
        bool operator==(const OnboardingViewed&) const = default;
    };
    // Has the action and placement of ControlActivated and may add a state and a screen. The two
    // are optional separately, so a reader has to handle either one missing.
    struct ControlChanged {
        AnalyticsActionId action;
        AnalyticsPlacement placement;
        std::optional<AnalyticsControlState> state;
        std::optional<AnalyticsScreenId> screen;
        bool operator==(const ControlChanged&) const = default;
    };
    // Never equal to a ControlChanged with the same action and placement, since a variant compares
    // which case it holds before the contents.
    struct ControlActivated {
        AnalyticsActionId action;
        AnalyticsPlacement placement;
        bool operator==(const ControlActivated&) const = default;
    };
    // Of the four cases with an operation, this one alone names the action. The others carry the
    // operation without it, so their action is found by matching them to this event, and the
    // caller has to keep the operation to report them.
    struct ActionStarted {
        AnalyticsOperationID operation;
        AnalyticsActionId action;
        AnalyticsTrigger trigger;
        bool operator==(const ActionStarted&) const = default;
    };
    struct ActionAccepted {
        AnalyticsOperationID operation;
        bool operator==(const ActionAccepted&) const = default;
    };
    struct ConnectionObserved {
        AnalyticsOperationID operation;
        AnalyticsStage stage;
        bool operator==(const ConnectionObserved&) const = default;
    };
    // The type does not tie the failure to the outcome, so code that reads the category has to
    // test the optional even when the outcome is failed.
    struct ActionCompleted {
        AnalyticsOperationID operation;
        AnalyticsOutcome outcome;
        std::optional<AnalyticsFailureCategory> failure;
        bool operator==(const ActionCompleted&) const = default;
    };
    // Has no fields: the choice of case is the whole message, and two of these are always equal.
    struct ReleaseObserved {
        bool operator==(const ReleaseObserved&) const = default;
    };

    using Payload = std::variant<ScreenViewed, OnboardingViewed, ControlChanged, ControlActivated, ActionStarted,
                                 ActionAccepted, ConnectionObserved, ActionCompleted, ReleaseObserved>;
    // Holds one case at a time. Declaring the constructor below removes the default one, so an
    // event cannot be made without giving it a case.
    Payload payload;

    // Not explicit, so a case can be passed where an event is expected. A type the variant cannot
    // take fails when this body is compiled, not when the overload is chosen, so
    // std::is_constructible still answers true for it.
    template <class Case>
    AnalyticsEvent(Case value) : payload(std::move(value)) {}

    // Null when the event holds another case. Otherwise the pointer leads into this event and must
    // not be used after the event is destroyed or its payload is assigned. Asking for a type
    // outside Payload does not compile.
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&payload);
    }
    bool operator==(const AnalyticsEvent&) const = default;
};

// Which events a client configured for a project may capture at all.
bool admits(AnalyticsProject project, const AnalyticsEvent& event);

}  // namespace AnalyticsKX

namespace Tolvane {

// A specialization must be declared before the first use that would instantiate the template, so
// the table of a new enum belongs in this header beside the others. A new case in an enum needs a
// row here as well.
template <>
struct EnumTable<AnalyticsKX::AnalyticsProject> {
    // A static constexpr member is implicitly inline, so several units can include the header and
    // share one table. The texts are literals, so views of them stay valid for the whole run.
    static constexpr std::pair<AnalyticsKX::AnalyticsProject, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsProject::vpn, "vpn"},
        {AnalyticsKX::AnalyticsProject::tarnwick, "tarnwick"},
        {AnalyticsKX::AnalyticsProject::mossgrove, "mossgrove"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsEnvironment> {
    static constexpr std::pair<AnalyticsKX::AnalyticsEnvironment, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsEnvironment::production, "production"},
        {AnalyticsKX::AnalyticsEnvironment::qa, "qa"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsComponent> {
    static constexpr std::pair<AnalyticsKX::AnalyticsComponent, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsComponent::website, "website"},
        {AnalyticsKX::AnalyticsComponent::desktop, "desktop"},
        {AnalyticsKX::AnalyticsComponent::extension, "extension"},
        {AnalyticsKX::AnalyticsComponent::ios, "ios"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsPlatform> {
    static constexpr std::pair<AnalyticsKX::AnalyticsPlatform, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsPlatform::web, "web"},         {AnalyticsKX::AnalyticsPlatform::macos, "macos"},
        {AnalyticsKX::AnalyticsPlatform::windows, "windows"}, {AnalyticsKX::AnalyticsPlatform::chrome, "chrome"},
        {AnalyticsKX::AnalyticsPlatform::ios, "ios"},         {AnalyticsKX::AnalyticsPlatform::android, "android"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsReleaseChannel> {
    static constexpr std::pair<AnalyticsKX::AnalyticsReleaseChannel, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsReleaseChannel::stable, "stable"},
        {AnalyticsKX::AnalyticsReleaseChannel::beta, "beta"},
        {AnalyticsKX::AnalyticsReleaseChannel::development, "development"},
        {AnalyticsKX::AnalyticsReleaseChannel::unknown, "unknown"},
    };
};
// These texts equal the case names because no name here has more than one word. A longer name
// needs its text spelt out with an underscore, as "sign_in" is among the onboarding steps.
template <>
struct EnumTable<AnalyticsKX::AnalyticsScreenId> {
    static constexpr std::pair<AnalyticsKX::AnalyticsScreenId, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsScreenId::connection, "connection"},
        {AnalyticsKX::AnalyticsScreenId::settings, "settings"},
        {AnalyticsKX::AnalyticsScreenId::account, "account"},
        {AnalyticsKX::AnalyticsScreenId::onboarding, "onboarding"},
        {AnalyticsKX::AnalyticsScreenId::general, "general"},
        {AnalyticsKX::AnalyticsScreenId::routing, "routing"},
        {AnalyticsKX::AnalyticsScreenId::updates, "updates"},
        {AnalyticsKX::AnalyticsScreenId::agents, "agents"},
        {AnalyticsKX::AnalyticsScreenId::support, "support"},
        {AnalyticsKX::AnalyticsScreenId::home, "home"},
        {AnalyticsKX::AnalyticsScreenId::practice, "practice"},
        {AnalyticsKX::AnalyticsScreenId::paywall, "paywall"},
        {AnalyticsKX::AnalyticsScreenId::entry, "entry"},
        {AnalyticsKX::AnalyticsScreenId::history, "history"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsTrigger> {
    static constexpr std::pair<AnalyticsKX::AnalyticsTrigger, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsTrigger::user, "user"},
        {AnalyticsKX::AnalyticsTrigger::automatic, "automatic"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsOutcome> {
    static constexpr std::pair<AnalyticsKX::AnalyticsOutcome, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsOutcome::succeeded, "succeeded"},
        {AnalyticsKX::AnalyticsOutcome::failed, "failed"},
        {AnalyticsKX::AnalyticsOutcome::cancelled, "cancelled"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsFailureCategory> {
    static constexpr std::pair<AnalyticsKX::AnalyticsFailureCategory, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsFailureCategory::network, "network"},
        {AnalyticsKX::AnalyticsFailureCategory::permission, "permission"},
        {AnalyticsKX::AnalyticsFailureCategory::authentication, "authentication"},
        {AnalyticsKX::AnalyticsFailureCategory::unavailable, "unavailable"},
        {AnalyticsKX::AnalyticsFailureCategory::unknown, "unknown"},
    };
};
// Spelt as in the AnalyticsPlatform table, so these five texts can be read as either type. "web"
// gives nothing here.
template <>
struct EnumTable<AnalyticsKX::AnalyticsTargetPlatform> {
    static constexpr std::pair<AnalyticsKX::AnalyticsTargetPlatform, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsTargetPlatform::macos, "macos"},
        {AnalyticsKX::AnalyticsTargetPlatform::windows, "windows"},
        {AnalyticsKX::AnalyticsTargetPlatform::chrome, "chrome"},
        {AnalyticsKX::AnalyticsTargetPlatform::ios, "ios"},
        {AnalyticsKX::AnalyticsTargetPlatform::android, "android"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsTargetArchitecture> {
    static constexpr std::pair<AnalyticsKX::AnalyticsTargetArchitecture, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsTargetArchitecture::universal, "universal"},
        {AnalyticsKX::AnalyticsTargetArchitecture::arm64, "arm64"},
        {AnalyticsKX::AnalyticsTargetArchitecture::x64, "x64"},
        {AnalyticsKX::AnalyticsTargetArchitecture::unknown, "unknown"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsSource> {
    static constexpr std::pair<AnalyticsKX::AnalyticsSource, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsSource::direct, "direct"}, {AnalyticsKX::AnalyticsSource::yandex, "yandex"},
        {AnalyticsKX::AnalyticsSource::google, "google"}, {AnalyticsKX::AnalyticsSource::telegram, "telegram"},
        {AnalyticsKX::AnalyticsSource::github, "github"}, {AnalyticsKX::AnalyticsSource::reddit, "reddit"},
        {AnalyticsKX::AnalyticsSource::other, "other"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsPlacement> {
    static constexpr std::pair<AnalyticsKX::AnalyticsPlacement, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsPlacement::hero, "hero"},
        {AnalyticsKX::AnalyticsPlacement::download, "download"},
        {AnalyticsKX::AnalyticsPlacement::plans, "plans"},
        {AnalyticsKX::AnalyticsPlacement::billing, "billing"},
        {AnalyticsKX::AnalyticsPlacement::redeem, "redeem"},
        {AnalyticsKX::AnalyticsPlacement::footer, "footer"},
        {AnalyticsKX::AnalyticsPlacement::connection, "connection"},
        {AnalyticsKX::AnalyticsPlacement::settings, "settings"},
        {AnalyticsKX::AnalyticsPlacement::account, "account"},
        {AnalyticsKX::AnalyticsPlacement::onboarding, "onboarding"},
        {AnalyticsKX::AnalyticsPlacement::practice, "practice"},
        {AnalyticsKX::AnalyticsPlacement::entry, "entry"},
    };
};
// The optional plan member of a stored event is checked against these two rows: "annual" fits and
// null passes, while "yearly" makes the whole text fail.
template <>
struct EnumTable<AnalyticsKX::AnalyticsPlan> {
    static constexpr std::pair<AnalyticsKX::AnalyticsPlan, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsPlan::monthly, "monthly"},
        {AnalyticsKX::AnalyticsPlan::annual, "annual"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsBrowserOs> {
    static constexpr std::pair<AnalyticsKX::AnalyticsBrowserOs, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsBrowserOs::macos, "macos"}, {AnalyticsKX::AnalyticsBrowserOs::windows, "windows"},
        {AnalyticsKX::AnalyticsBrowserOs::ios, "ios"},     {AnalyticsKX::AnalyticsBrowserOs::android, "android"},
        {AnalyticsKX::AnalyticsBrowserOs::linux, "linux"}, {AnalyticsKX::AnalyticsBrowserOs::other, "other"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsControlState> {
    static constexpr std::pair<AnalyticsKX::AnalyticsControlState, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsControlState::on, "on"},
        {AnalyticsKX::AnalyticsControlState::off, "off"},
    };
};
// A C++ name can neither hold dots nor begin with a digit, so the case v010 stands for the text
// "0.1.0".
template <>
struct EnumTable<AnalyticsKX::AnalyticsSdkVersion> {
    static constexpr std::pair<AnalyticsKX::AnalyticsSdkVersion, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsSdkVersion::v010, "0.1.0"},
    };
};
// Case names are in camel case and texts in snake case, so a case name written out in place of its
// wire value does not parse: "pageViewed" gives nothing.
template <>
struct EnumTable<AnalyticsKX::AnalyticsEventName> {
    static constexpr std::pair<AnalyticsKX::AnalyticsEventName, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsEventName::pageViewed, "page_viewed"},
        {AnalyticsKX::AnalyticsEventName::screenViewed, "screen_viewed"},
        {AnalyticsKX::AnalyticsEventName::sessionStarted, "session_started"},
        {AnalyticsKX::AnalyticsEventName::controlActivated, "control_activated"},
        {AnalyticsKX::AnalyticsEventName::actionStarted, "action_started"},
        {AnalyticsKX::AnalyticsEventName::actionAccepted, "action_accepted"},
        {AnalyticsKX::AnalyticsEventName::actionCompleted, "action_completed"},
        {AnalyticsKX::AnalyticsEventName::releaseObserved, "release_observed"},
    };
};
// Dots part the levels and underscores join words within one level, which the case name does not
// show: vpnSignIn is "vpn.sign_in" but vpnRoutingToggle is "vpn.routing.toggle". The text of a new
// action therefore cannot be derived from its name. One text can begin another, as "vpn.support"
// begins "vpn.support.telegram", so they have to be compared whole.
template <>
struct EnumTable<AnalyticsKX::AnalyticsActionId> {
    static constexpr std::pair<AnalyticsKX::AnalyticsActionId, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsActionId::vpnDownload, "vpn.download"},
        {AnalyticsKX::AnalyticsActionId::vpnPlan, "vpn.plan"},
        {AnalyticsKX::AnalyticsActionId::vpnSignIn, "vpn.sign_in"},
        {AnalyticsKX::AnalyticsActionId::vpnSupport, "vpn.support"},
        {AnalyticsKX::AnalyticsActionId::vpnConnectionConnect, "vpn.connection.connect"},
        {AnalyticsKX::AnalyticsActionId::vpnConnectionDisconnect, "vpn.connection.disconnect"},
        {AnalyticsKX::AnalyticsActionId::vpnUpdate, "vpn.update"},
        {AnalyticsKX::AnalyticsActionId::vpnRoutingToggle, "vpn.routing.toggle"},
        {AnalyticsKX::AnalyticsActionId::vpnTrafficSpeedToggle, "vpn.traffic_speed.toggle"},
        {AnalyticsKX::AnalyticsActionId::vpnRoutingExceptionAdd, "vpn.routing.exception.add"},
        {AnalyticsKX::AnalyticsActionId::vpnRoutingExceptionSave, "vpn.routing.exception.save"},
        {AnalyticsKX::AnalyticsActionId::vpnRoutingExceptionToggle, "vpn.routing.exception.toggle"},
        {AnalyticsKX::AnalyticsActionId::vpnTabSelect, "vpn.tab.select"},
        {AnalyticsKX::AnalyticsActionId::vpnSupportTelegram, "vpn.support.telegram"},
        {AnalyticsKX::AnalyticsActionId::vpnSupportCopyUsername, "vpn.support.copy_username"},
        {AnalyticsKX::AnalyticsActionId::vpnViewClose, "vpn.view.close"},
        {AnalyticsKX::AnalyticsActionId::vpnOnboardingContinue, "vpn.onboarding.continue"},
        {AnalyticsKX::AnalyticsActionId::vpnOnboardingCheckAccess, "vpn.onboarding.check_access"},
        {AnalyticsKX::AnalyticsActionId::vpnOnboardingFinish, "vpn.onboarding.finish"},
        {AnalyticsKX::AnalyticsActionId::vpnOnboardingDismiss, "vpn.onboarding.dismiss"},
        {AnalyticsKX::AnalyticsActionId::tarnwickPracticeStart, "tarnwick.practice.start"},
        {AnalyticsKX::AnalyticsActionId::mossgroveEntrySave, "mossgrove.entry.save"},
    };
};
// Three of the seven texts differ from their case names: "home_en", "chrome_en" and "not_found".
template <>
struct EnumTable<AnalyticsKX::AnalyticsRouteId> {
    static constexpr std::pair<AnalyticsKX::AnalyticsRouteId, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsRouteId::home, "home"},          {AnalyticsKX::AnalyticsRouteId::homeEn, "home_en"},
        {AnalyticsKX::AnalyticsRouteId::chrome, "chrome"},      {AnalyticsKX::AnalyticsRouteId::chromeEn, "chrome_en"},
        {AnalyticsKX::AnalyticsRouteId::billing, "billing"},    {AnalyticsKX::AnalyticsRouteId::redeem, "redeem"},
        {AnalyticsKX::AnalyticsRouteId::notFound, "not_found"},
    };
};
// Spelt the same as the AnalyticsRouteId table. A text changed in one table alone would give the
// same route two spellings in stored events.
template <>
struct EnumTable<AnalyticsKX::AnalyticsLandingRouteId> {
    static constexpr std::pair<AnalyticsKX::AnalyticsLandingRouteId, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsLandingRouteId::home, "home"},
        {AnalyticsKX::AnalyticsLandingRouteId::homeEn, "home_en"},
        {AnalyticsKX::AnalyticsLandingRouteId::chrome, "chrome"},
        {AnalyticsKX::AnalyticsLandingRouteId::chromeEn, "chrome_en"},
        {AnalyticsKX::AnalyticsLandingRouteId::billing, "billing"},
        {AnalyticsKX::AnalyticsLandingRouteId::redeem, "redeem"},
        {AnalyticsKX::AnalyticsLandingRouteId::notFound, "not_found"},
    };
};
template <>
struct EnumTable<AnalyticsKX::AnalyticsStage> {
    static constexpr std::pair<AnalyticsKX::AnalyticsStage, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsStage::commandAccepted, "command_accepted"},
        {AnalyticsKX::AnalyticsStage::osTunnelConnected, "os_tunnel_connected"},
        {AnalyticsKX::AnalyticsStage::engineReady, "engine_ready"},
        {AnalyticsKX::AnalyticsStage::vpnPathConfirmed, "vpn_path_confirmed"},
    };
};
// "connect" is also the beginning of "connecting" and "connection_failed", so a match by prefix
// would confuse three different steps.
template <>
struct EnumTable<AnalyticsKX::AnalyticsOnboardingStep> {
    static constexpr std::pair<AnalyticsKX::AnalyticsOnboardingStep, std::string_view> entries[] = {
        {AnalyticsKX::AnalyticsOnboardingStep::welcome, "welcome"},
        {AnalyticsKX::AnalyticsOnboardingStep::signIn, "sign_in"},
        {AnalyticsKX::AnalyticsOnboardingStep::access, "access"},
        {AnalyticsKX::AnalyticsOnboardingStep::setup, "setup"},
        {AnalyticsKX::AnalyticsOnboardingStep::approval, "approval"},
        {AnalyticsKX::AnalyticsOnboardingStep::restartRequired, "restart_required"},
        {AnalyticsKX::AnalyticsOnboardingStep::update, "update"},
        {AnalyticsKX::AnalyticsOnboardingStep::connect, "connect"},
        {AnalyticsKX::AnalyticsOnboardingStep::connecting, "connecting"},
        {AnalyticsKX::AnalyticsOnboardingStep::ready, "ready"},
        {AnalyticsKX::AnalyticsOnboardingStep::connectionFailed, "connection_failed"},
        {AnalyticsKX::AnalyticsOnboardingStep::unavailable, "unavailable"},
    };
};

}  // namespace Tolvane
